#pragma once
// What the POSIX job remembers: the process groups of the children it
// started, which of those children still have an owner that will wait for
// them, and the detached processes that must outlive the shell. Fixed-size
// lock-free tables, because the crash path reads them from a signal handler.

#include <sys/types.h>

namespace tavrel::platform::job {

bool active() noexcept;

void remember_child(pid_t pid) noexcept;  // its group and its owner
void child_reaped(pid_t pid) noexcept;    // its owner waited for it
void child_disowned(pid_t pid) noexcept;  // its owner is gone without waiting
void remember_detached(pid_t pid) noexcept;

// Reaps ended processes that the job adopted or whose owner is gone, and
// never touches a child another part of the program will wait for.
void reap_orphans() noexcept;

}  // namespace tavrel::platform::job
