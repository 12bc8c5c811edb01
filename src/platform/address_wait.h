#pragma once
// Sleeping until a word of memory changes, woken by the thread that changed
// it: the system's own wait on an address (a futex, WaitOnAddress), with no
// lock of the program's in between.

#include <atomic>

namespace tavrel::platform {

// Sleeps while `word` holds `value`; may also return without a change.
void wait_while_equal(const std::atomic<int>& word, int value) noexcept;
// Wakes one thread sleeping on `word`.
void wake_one_waiter(std::atomic<int>& word) noexcept;

}  // namespace tavrel::platform
