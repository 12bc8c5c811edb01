/*
 * Parses the test limit and runs the start's watchdog. The owner and a detached watcher thread
 * share one State under its mutex. Pause clears the deadline, resume sets a fresh one a whole
 * limit ahead, and finish marks the end. The watcher sleeps on the condition variable until the
 * deadline passes or finish is seen, and runs on_expiry only in the first case.
 */
#include "main/start_bound.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/thread.h"

namespace tavrel {

std::chrono::milliseconds first_window_limit(const platform::EnvValue& test_limit) {
    // At most three digits are accepted, so stoi cannot overflow. For example, "30" gives 30 000
    // ms, while "0" or "500" (500 000 ms) falls back to the default.
    if (!test_limit.is_text() || test_limit.value.empty() || test_limit.value.size() > 3 ||
        test_limit.value.find_first_not_of("0123456789") != std::string::npos)
        return kFirstWindowLimit;
    const std::chrono::milliseconds asked = std::chrono::seconds(std::stoi(test_limit.value));
    // Only ever shorter: the variable cannot take the bound away.
    return asked > std::chrono::milliseconds::zero() && asked < kFirstWindowLimit ? asked : kFirstWindowLimit;
}

struct StartBound::State {
    std::mutex lock;
    std::condition_variable changed;
    std::chrono::milliseconds limit{};
    // None while the clock is stopped.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool finished = false;
    bool expired = false;
    std::function<void()> on_expiry;
};

StartBound::StartBound(std::chrono::milliseconds limit, std::function<void()> on_expiry)
    : state_(std::make_shared<State>()) {
    state_->limit = limit;
    state_->deadline = std::chrono::steady_clock::now() + limit;
    state_->on_expiry = std::move(on_expiry);
    // Detached: the start's step that overruns the bound holds the thread
    // that would otherwise join it.
    (void)platform::start_detached_thread([state = state_] {
        std::unique_lock guard(state->lock);
        for (;;) {
            if (state->finished) return;
            // No deadline means the clock is paused, so the thread waits for resume or finish.
            // After a timed wait, finished and the deadline are read again, since finish or resume
            // may have changed them in the meantime.
            if (!state->deadline) {
                state->changed.wait(guard);
            } else if (state->changed.wait_until(guard, *state->deadline) == std::cv_status::timeout &&
                       !state->finished && state->deadline && std::chrono::steady_clock::now() >= *state->deadline) {
                state->expired = true;
                break;
            }
        }
        // The expiry runs without the lock, so a finish called while it runs returns false at
        // once.
        guard.unlock();
        state->on_expiry();
    });
}

StartBound::~StartBound() { (void)finish(); }

void StartBound::pause() {
    std::lock_guard guard(state_->lock);
    state_->deadline.reset();
    state_->changed.notify_all();
}

void StartBound::resume() {
    std::lock_guard guard(state_->lock);
    state_->deadline = std::chrono::steady_clock::now() + state_->limit;
    state_->changed.notify_all();
}

bool StartBound::finish() {
    std::lock_guard guard(state_->lock);
    state_->finished = true;
    state_->changed.notify_all();
    return !state_->expired;
}

}  // namespace tavrel
