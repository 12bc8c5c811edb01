#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "main/start_bound.h"
#include "support/eventually.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FirstWindowLimit, OnlyAWholeNumberOfSecondsShortensIt) {
    struct Case {
        const char* name;
        platform::EnvValue value;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"absent", {}, 120s},
        {"ten seconds", {platform::EnvValue::State::text, "10"}, 10s},
        {"one second", {platform::EnvValue::State::text, "1"}, 1s},
        {"the bound itself", {platform::EnvValue::State::text, "120"}, 120s},
        {"longer", {platform::EnvValue::State::text, "121"}, 120s},
        {"far longer", {platform::EnvValue::State::text, "99999"}, 120s},
        {"zero", {platform::EnvValue::State::text, "0"}, 120s},
        {"empty", {platform::EnvValue::State::text, ""}, 120s},
        {"negative", {platform::EnvValue::State::text, "-5"}, 120s},
        {"with a unit", {platform::EnvValue::State::text, "5s"}, 120s},
        {"with a blank", {platform::EnvValue::State::text, " 5"}, 120s},
        {"not text", {platform::EnvValue::State::not_unicode, "5"}, 120s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_window_limit(c.value), c.limit);
    }
}

// Counts the bound's expiries and when the first one came.
struct Expiries {
    std::atomic<int> count{0};
    std::atomic<Clock::rep> first{0};
    std::function<void()> hook() {
        return [this] {
            Clock::rep none = 0;
            first.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            ++count;
        };
    }
    Clock::time_point first_at() const { return Clock::time_point(Clock::duration(first.load())); }
};

TEST(StartBound, ExpiresOnceTheLimitHasPassedWithoutTheStartDone) {
    Expiries expiries;
    const auto begin = Clock::now();
    StartBound bound(100ms, expiries.hook());
    ASSERT_TRUE(test::eventually(30s, [&] { return expiries.count.load() == 1; }));
    EXPECT_GE(expiries.first_at() - begin, 100ms);
    EXPECT_FALSE(bound.finish()) << "the expiry is under way";
    EXPECT_EQ(expiries.count.load(), 1);
}

// The cases below wait past the limit for an expiry that must not come: a
// slow machine can only make them pass. The limit is long beside the step
// between two statements, however loaded the machine.
TEST(StartBound, AStartDoneInTimeNeverExpires) {
    Expiries expiries;
    {
        StartBound bound(1s, expiries.hook());
        EXPECT_TRUE(bound.finish());
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(expiries.count.load(), 0);
    // Ending without finish is a finish too.
    { StartBound bound(1s, expiries.hook()); }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(expiries.count.load(), 0);
}

// While the start waits by a bound of its own, the clock stands; once it
// runs again the whole limit is there again.
TEST(StartBound, APauseStopsTheClockAndAResumeGivesTheWholeLimit) {
    Expiries expiries;
    StartBound bound(1s, expiries.hook());
    bound.pause();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(expiries.count.load(), 0);
    const auto resumed = Clock::now();
    bound.resume();
    ASSERT_TRUE(test::eventually(30s, [&] { return expiries.count.load() == 1; }));
    EXPECT_GE(expiries.first_at() - resumed, 1s);
    EXPECT_FALSE(bound.finish());
}

}  // namespace
}  // namespace tavrel
