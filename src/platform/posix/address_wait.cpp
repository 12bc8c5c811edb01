#include "platform/address_wait.h"

namespace tavrel::platform {

// The C++ library waits on a futex here.
void wait_while_equal(const std::atomic<int>& word, int value) noexcept { word.wait(value, std::memory_order_relaxed); }

void wake_one_waiter(std::atomic<int>& word) noexcept { word.notify_one(); }

}  // namespace tavrel::platform
