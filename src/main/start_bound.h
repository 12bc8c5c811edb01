#pragma once
// The start's outer bound. The steps of the start that wait on the window
// toolkit (the web engine's start, the first window) have no bound of their
// own, and a display that answers its check and then stops answering holds
// them for good. A thread of its own ends the start once they have taken
// longer than the bound.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/env.h"

namespace tavrel {

inline constexpr std::chrono::milliseconds kFirstWindowLimit{120'000};

// The bound: kFirstWindowLimit, or a shorter one that `test_limit` (the
// variable TAVREL_DESKTOP_TEST_WINDOW_LIMIT) gives in whole seconds.
std::chrono::milliseconds first_window_limit(const platform::EnvValue& test_limit);

class StartBound {
public:
    // Starts the clock. Once it has run for `limit`, `on_expiry` runs on the
    // bound's own thread. When that thread cannot start, there is no bound.
    StartBound(std::chrono::milliseconds limit, std::function<void()> on_expiry);
    ~StartBound();
    StartBound(const StartBound&) = delete;
    StartBound& operator=(const StartBound&) = delete;

    // Stops the clock while the start waits by a bound of its own (the App
    // Host's health wait).
    void pause();
    // Starts the clock afresh, with the whole limit.
    void resume();
    // The start is done; the clock stops for good. False when the bound had
    // already expired: its expiry is then under way.
    bool finish();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavrel
