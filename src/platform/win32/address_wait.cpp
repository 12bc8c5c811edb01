#include "platform/address_wait.h"

#include <windows.h>

namespace tavrel::platform {

// Not the C++ library's wait on an atomic: without a futex it waits on a
// condition variable of its own that can miss its wake-up, and a thread
// that nobody wakes again sleeps for good.
static_assert(sizeof(std::atomic<int>) == sizeof(int));

void wait_while_equal(const std::atomic<int>& word, int value) noexcept {
    WaitOnAddress(const_cast<std::atomic<int>*>(&word), &value, sizeof value, INFINITE);
}

void wake_one_waiter(std::atomic<int>& word) noexcept { WakeByAddressSingle(&word); }

}  // namespace tavrel::platform
