#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "helpers.h"
#include "main/health_wait.h"
#include "main/host_stop.h"
#include "main/host_stop_policy.h"
#include "main/loopback_port.h"
#include "platform/child_output.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostStop : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto pid : pids_) EXPECT_FALSE(test::kill_pid(pid)) << "an App Host was left running: " << pid;
    }

    // Starts a fixture, waits until it is healthy and fills the records.
    void start(std::string_view script, bool with_port = true, bool with_token = true,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
        auto host = test::start_fixture_host(script, out_.path(), env);
        pids_.push_back(host.pid);
        auto healthy = wait_for_host_health(host.port, 30s, [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); });
        ASSERT_TRUE(healthy.ok()) << healthy.error();
        port_ = host.port;
        token_ = host.token;
        if (with_port) ports_.port = host.port;
        if (with_token) tokens_.token = host.token;
        process_.child = std::move(host.child);
    }

    // A child of our own that stands in for the App Host, its shutdown
    // request meant for `port`.
    void start_sleeper(std::uint16_t port) {
        platform::Command command;
        command.program = test::self_path();
        command.args = {"--helper=sleep"};
        auto child = platform::spawn(command);
        ASSERT_TRUE(child.ok()) << child.error();
        pids_.push_back(child->pid());
        ports_.port = port;
        tokens_.token = std::string(64, 'c');
        process_.child = std::move(child.value());
    }

    Clock::duration stop(std::chrono::milliseconds grace) {
        const auto begin = Clock::now();
        shutdown_host_with(process_, ports_, tokens_, HostStopPolicy{.grace = grace, .request = send_shutdown_request});
        return Clock::now() - begin;
    }

    bool all_ended() {
        for (auto pid : pids_) if (test::process_alive(pid)) return false;
        return true;
    }

    test::TempDir out_;
    std::vector<std::int64_t> pids_;
    HostProcess process_;
    HostPort ports_;
    ShutdownToken tokens_;
    std::uint16_t port_ = 0;
    std::string token_;
};

TEST_F(HostStop, ShippedGraceAndPollAreSixtySecondsAndATenthOfASecond) {
    EXPECT_EQ(HostStopPolicy{}.grace, 60s);
    EXPECT_EQ(HostStopPolicy{}.poll, 100ms);
}

// An App Host that sends its answer to the shutdown request one byte at a
// time: the request ends by its deadline, and the grace period and the kill
// follow instead of waiting for the whole answer.
TEST_F(HostStop, ADrippedShutdownAnswerEndsByTheRequestDeadline) {
    start("drip.mjs", true, true, {{"TAVREL_FIXTURE_DRIP", "shutdown"}, {"TAVREL_FIXTURE_DRIP_MS", "200"}});
    shutdown_host_with(process_, ports_, tokens_,
                       HostStopPolicy{.grace = 100ms, .request = [](std::uint16_t port, const std::string& token) {
                                          send_shutdown_request_within(port, token, 1s);
                                      }});
    EXPECT_TRUE(all_ended());
    EXPECT_TRUE(std::filesystem::exists(out_.path() / "shutdown-drip-begun.txt"));
    EXPECT_FALSE(std::filesystem::exists(out_.path() / "shutdown-drip-done.txt")) << "the whole answer was waited for";
}

TEST_F(HostStop, RequestCarriesTheTokenAndTheHostEndsWithoutAKill) {
    start("record.mjs");
    const auto took = stop(30s);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(process_.child.has_value());
    EXPECT_TRUE(all_ended());
    EXPECT_EQ(test::read_file(out_.path() / "shutdown-head.txt"),
              "POST /api/control/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                  "\r\nx-tavrel-shutdown: " + token_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(test::read_file(out_.path() / "shutdown-done.txt"), "1");
}

TEST_F(HostStop, ExitSoonAfterTheRequestIsNoticedWithinAPoll) {
    start("record.mjs", true, true, {{"TAVREL_FIXTURE_EXIT_DELAY", "300"}});
    const auto took = stop(30s);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // Only an App Host that ended by itself wrote its last mark.
    EXPECT_EQ(test::read_file(out_.path() / "shutdown-done.txt"), "1");
    EXPECT_TRUE(all_ended());
}

// A child of our own stands in for the App Host, and a peer of our own
// answers its shutdown request, so that the test knows to the millisecond
// when the request returned and when the child ended.
class HostStopTiming : public HostStop {};

// The child ends a while after the request has returned; the stop sees it at
// its next poll and kills nothing.
TEST_F(HostStopTiming, AnExitIsNoticedWithinOnePoll) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> poll;  // nothing: the shipped stop
        std::chrono::milliseconds expected_poll;
        std::chrono::milliseconds exit_after;
    };
    const Case cases[] = {
        {"the shipped stop", std::nullopt, 100ms, 330ms},
        {"a poll of 400 ms", 400ms, 400ms, 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::int64_t> child_pid{0};
        std::optional<Clock::time_point> ended;
        std::thread ender;
        test::LoopbackPeer host([&](const std::string&) {
            // Ends the child a fixed time after the answer has gone out.
            ender = std::thread([&, answered = Clock::now()] {
                std::this_thread::sleep_until(answered + c.exit_after);
                test::end_process_now(child_pid.load());
                ended = Clock::now();
            });
            return test::http_answer("200 OK", "{\"ok\":true}");
        });
        start_sleeper(host.port());
        child_pid = pids_.back();
        if (c.poll) {
            shutdown_host_with(process_, ports_, tokens_,
                               HostStopPolicy{.grace = 30s, .poll = *c.poll, .request = send_shutdown_request});
        } else {
            shutdown_host(process_, ports_, tokens_);
        }
        const auto returned = Clock::now();
        if (ender.joinable()) ender.join();
        ASSERT_TRUE(ended.has_value()) << "the request never reached the peer";
        EXPECT_GE(returned, *ended) << "the stop returned before the child ended: it was killed";
        // One poll, and 40 ms for the child's end to be seen and the loop to wake.
        EXPECT_LT(returned - *ended, c.expected_poll + 40ms);
        EXPECT_TRUE(all_ended());
    }
}

// The peer takes a second to answer; the grace period starts only then.
TEST_F(HostStopTiming, GraceRunsFromTheMomentTheRequestReturned) {
    test::LoopbackPeer host([](const std::string&) {
        std::this_thread::sleep_for(1s);
        return test::http_answer("200 OK", "{\"ok\":true}");
    });
    start_sleeper(host.port());
    const auto begin = Clock::now();
    shutdown_host_with(process_, ports_, tokens_, HostStopPolicy{.grace = 1s, .request = send_shutdown_request});
    const auto returned = Clock::now();
    const auto exchanges = host.exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_GE(returned - begin, 2s);
    EXPECT_GE(returned - exchanges[0].answered, 1s);
    EXPECT_LT(returned - exchanges[0].answered, 1s + 100ms + 200ms);
    EXPECT_TRUE(all_ended());
}

TEST_F(HostStop, HostThatIgnoresTheRequestIsKilledAfterTheGracePeriod) {
    start("ignore-shutdown.mjs");
    const auto took = stop(1500ms);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 6s);
    EXPECT_TRUE(all_ended());
    EXPECT_FALSE(test::read_file(out_.path() / "shutdown-head.txt").empty());
}

// In the shell's job the App Host runs under a keeper, which reports its
// end. A stopped keeper reports nothing: the grace passes, and the kill
// that follows still ends the App Host and returns.
TEST(HostStopInAJob, AStoppedKeeperCannotHoldTheStopPastItsGrace) {
    platform::Command command;
    command.program = test::self_path();
    command.args = {"--helper=stop-under-stopped-keeper"};
    command.stdout_mode = platform::StdioMode::pipe;
    auto helper = platform::spawn(command);
    ASSERT_TRUE(helper.ok()) << helper.error();
    auto run = platform::collect_child_output(*helper, {.max_bytes = 1 << 16, .time_limit = 40s});
    ASSERT_TRUE(run.ok()) << run.error();
    std::istringstream printed(run->out);
    std::int64_t host = 0, keeper = 0;
    printed >> host >> keeper;
    // Whatever the outcome, nothing of it runs on: a stopped process ends
    // only by SIGKILL, and the keeper's group holds the App Host.
    const bool host_ended = host > 0 && test::eventually(20s, [&] { return !test::process_alive(host); });
    if (keeper > 0 && test::process_alive(keeper)) test::kill_process_group(keeper);
    test::kill_pid(host);
    ASSERT_FALSE(run->timed_out) << "the stop did not return and was killed; it printed:\n" << run->out;
    EXPECT_EQ(run->status.text(), "exit code: 0");
    EXPECT_NE(run->out.find("\nreturned\n"), std::string::npos) << run->out;
    EXPECT_TRUE(host_ended) << "the App Host " << host << " outlived the stop";
}

TEST_F(HostStop, RefusedRequestStillGetsTheGracePeriod) {
    // A child that listens nowhere: the request is refused at once.
    auto free_port = pick_loopback_port();
    ASSERT_TRUE(free_port.ok()) << free_port.error();
    start_sleeper(free_port.value());
    const auto took = stop(1s);
    EXPECT_GE(took, 1s);
    EXPECT_TRUE(all_ended());
}

TEST_F(HostStop, HostThatHasAlreadyEndedIsNotWaitedForAfterTheRequest) {
    start("record.mjs");
    // The App Host ends on its own before the stop; the request then finds
    // nobody, and the first poll must see the ended child instead of running
    // out the grace period.
    ASSERT_TRUE(test::kill_pid(pids_.back()));
    int requests = 0;
    const auto begin = Clock::now();
    shutdown_host_with(process_, ports_, tokens_,
                       HostStopPolicy{.grace = 30s, .request = [&](std::uint16_t port, const std::string& token) {
                                          ++requests;
                                          send_shutdown_request(port, token);
                                      }});
    EXPECT_LT(Clock::now() - begin, 3s);
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(process_.child.has_value());
    EXPECT_TRUE(all_ended());
}

TEST_F(HostStop, WithoutPortOrTokenTheHostIsKilledAtOnceAndNothingIsSent) {
    struct Case {
        const char* name;
        bool port;
        bool token;
    };
    for (const Case c : {Case{"no port", false, true}, Case{"no token", true, false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out_.path() / "shutdown-head.txt");
        ports_.port.reset();
        tokens_.token.reset();
        start("ignore-shutdown.mjs", c.port, c.token);
        const auto took = stop(30s);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(all_ended());
        EXPECT_FALSE(std::filesystem::exists(out_.path() / "shutdown-head.txt"));
    }
}

TEST_F(HostStop, LaterCallsReturnAtOnce) {
    start("record.mjs");
    (void)stop(30s);
    for (int i = 0; i < 2; ++i) EXPECT_LT(stop(30s), 100ms);
    kill_host(process_);
    EXPECT_TRUE(all_ended());
}

TEST_F(HostStop, KillHostEndsTheChildAtOnceWithoutARequest) {
    start("ignore-shutdown.mjs");
    const auto begin = Clock::now();
    kill_host(process_);
    EXPECT_LT(Clock::now() - begin, 3s);
    EXPECT_FALSE(process_.child.has_value());
    EXPECT_TRUE(all_ended());
    EXPECT_FALSE(std::filesystem::exists(out_.path() / "shutdown-head.txt"));
    kill_host(process_);  // nothing left: returns at once
}

}  // namespace
}  // namespace tavrel
