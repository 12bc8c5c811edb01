#include "platform/icon_metrics.h"

namespace tavrel::platform {

// A POSIX desktop has no system-wide icon metric that can be read before the
// program connects to its display; the caller's default of 32 applies.
std::int64_t large_icon_size() { return 0; }

}  // namespace tavrel::platform
