#pragma once
// The two immediate ends of the process. Both end what is left in the job.

namespace tavrel::platform {

// Ends the process at once as a fatal application error, without unwinding
// and without exit handlers. Safe from a signal handler.
[[noreturn]] void fail_fast() noexcept;

// Ends the process with `code` after flushing the standard streams, without
// running the destructors of static objects that other threads may still use.
[[noreturn]] void exit_process(int code) noexcept;

}  // namespace tavrel::platform
