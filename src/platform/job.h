#pragma once
// The shell's kill-on-close job: once the shell's process is in it, every
// child started with spawn() (but not spawn_detached()) ends when the shell's
// process ends, by whatever road it ends.

#include <chrono>

#include "platform/result.h"

namespace tavrel::platform {

// Puts the shell's own process into a new job. Called once, at start, before
// any child is started. The error is the system's message.
Result<void> enter_kill_on_close_job();

// True once enter_kill_on_close_job has succeeded.
bool is_process_in_job();

// Ends every process still in the job. Safe to call from a signal handler
// and more than once; does nothing while the process is in no job.
void kill_job_processes() noexcept;

// Ends every process of the job and waits up to `limit` until all are gone
// (before the process image is replaced); false when some outlived it.
bool end_job_processes(std::chrono::milliseconds limit) noexcept;

}  // namespace tavrel::platform
