#pragma once
// The signals by which the system asks the program to end (SIGTERM, SIGINT,
// SIGHUP on POSIX). Their handlers only write to a pipe; the event loop reads
// it and exits in order.

#include "platform/result.h"

namespace tavrel::platform {

// Installs the handlers once; gives the descriptor that becomes readable when
// one of the signals arrived. A signal that the process was started with
// ignored (nohup, trap '' HUP) stays ignored.
Result<int> watch_session_end_signals();

// Blocks until one of the signals arrived, then empties the pipe; how many
// arrived (at least one), so that a second one is never taken for the first.
int wait_session_end_signal(int fd);

}  // namespace tavrel::platform
