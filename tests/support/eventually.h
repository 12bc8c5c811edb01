#pragma once
// Waiting in tests for what is expected to happen: `done` is asked every
// 20 ms until it holds or `limit` has passed.

#include <chrono>
#include <functional>
#include <thread>

namespace tavrel::test {

inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tavrel::test
