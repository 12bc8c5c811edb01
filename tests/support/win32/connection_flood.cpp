#include "support/connection_flood.h"

namespace tavrel::test {

// The flood's programs are POSIX's (epoll, a parent-death signal): no test
// of the Windows build starts them, and the helper mode says it cannot run.
int run_connection_flood(int, char**) { return 2; }

}  // namespace tavrel::test
