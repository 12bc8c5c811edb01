#pragma once
// Fatal signals (a bad memory access, a bus error, an arithmetic fault, an
// illegal instruction, an abort) routed to one handler of the program.

namespace tavrel::platform {

// Installs `handler` for every fatal signal; it is called on the faulting
// thread with a readable description ("SIGSEGV (11)"), on its own stack so
// that a stack overflow reaches it too. The file-size signal is ignored, so
// a write past the limit fails instead of ending the process.
void install_fatal_signal_handler(void (*handler)(const char* description));

// Gives the calling thread its own signal stack. Threads started through
// thread.h do this themselves.
void prepare_thread_for_fatal_signals();

}  // namespace tavrel::platform
