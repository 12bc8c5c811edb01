/*
 * One process-wide flag marks that the end has begun; only the first begin_process_end caller gets
 * true, and wait_for_process_end never returns.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fail_fast.h"

namespace tavrel::platform {

namespace {
std::atomic<bool> g_end_begun{false};
}

bool process_end_begun() noexcept { return g_end_begun.load(); }

bool begin_process_end() noexcept { return !g_end_begun.exchange(true); }

void wait_for_process_end() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tavrel::platform
