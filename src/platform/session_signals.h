#pragma once
// The signals by which the system asks the program to end (SIGTERM, SIGINT,
// SIGHUP on POSIX). Their handlers only write to a pipe; the event loop reads
// it and exits in order.

#include "platform/result.h"

namespace tavrel::platform {

// Installs the handlers once; gives the descriptor that becomes readable when
// one of the signals arrived.
Result<int> watch_session_end_signals();

// Empties the pipe after it became readable.
void drain_session_end_signals(int fd);

}  // namespace tavrel::platform
