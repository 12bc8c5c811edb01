#pragma once
// For the program's own ends: what the echo of a standard stream still holds
// gets its short while to reach the reader before the process ends.

namespace tavrel::platform::win32 {

// Waits, at most about two seconds in all, until both streams' queues are
// written or their readers have gone. Takes no lock and allocates nothing,
// so the crash path may call it.
void drain_std_stream_echo() noexcept;

}  // namespace tavrel::platform::win32
