#pragma once
// The two immediate ends of the process. Both end what is left in the job.

namespace tavrel::platform {

// Ends the process at once as a fatal application error, without unwinding
// and without exit handlers, once what the program queued for its standard
// streams has had its short while to reach the reader. Safe from a signal
// handler.
[[noreturn]] void fail_fast() noexcept;

// Ends the process with `code` after flushing the standard streams (what
// the program queued for them included, within its short while), without
// running the destructors of static objects that other threads may still use.
// The first thread to call it decides the code: any later caller waits for
// the end that is under way.
[[noreturn]] void exit_process(int code) noexcept;

// Whether a thread has begun to end the process by exit_process.
bool process_end_begun() noexcept;

// For exit_process: true for the first caller only.
bool begin_process_end() noexcept;

// Never returns: for a thread whose process is being ended by another.
[[noreturn]] void wait_for_process_end() noexcept;

}  // namespace tavrel::platform
