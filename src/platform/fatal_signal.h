#pragma once
// Fatal signals (a bad memory access, a bus error, an arithmetic fault, an
// illegal instruction, an abort, and every other signal whose default is to
// end the process) routed to the program's own handling.

namespace tavrel::platform {

// Installs the handling of every fatal signal. `handler` is called on the
// struck thread with a readable description ("SIGSEGV (11)"), on its own
// stack so that a stack overflow reaches it too. The file-size signal is
// ignored, so a write past the limit fails instead of ending the process.
//
// With `report`, `handler` may only do what is safe in a signal handler and
// then return; `report` follows on a thread of the layer's own that waits
// for nothing else, so no lock that the struck thread holds (the
// allocator's, for one) can hold it up. Neither returns once the report
// has run: the process ends. A report that has not ended the process within
// 10 s, while no error box is open, is cut short by fail_fast.
void install_fatal_signal_handler(void (*handler)(const char* description),
                                  void (*report)(const char* description) = nullptr);

// Gives the calling thread its own signal stack. Threads started through
// thread.h do this themselves.
void prepare_thread_for_fatal_signals();

}  // namespace tavrel::platform
