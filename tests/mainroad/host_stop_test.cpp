#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"
#include "main/health_wait.h"
#include "main/host_stop.h"
#include "main/host_stop_policy.h"
#include "main/loopback_port.h"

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

TEST_F(HostStop, HostThatIgnoresTheRequestIsKilledAfterTheGracePeriod) {
    start("ignore-shutdown.mjs");
    const auto took = stop(1500ms);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 6s);
    EXPECT_TRUE(all_ended());
    EXPECT_FALSE(test::read_file(out_.path() / "shutdown-head.txt").empty());
}

TEST_F(HostStop, RefusedRequestStillGetsTheGracePeriod) {
    // A child that listens nowhere: the request is refused at once.
    platform::Command command;
    command.program = test::self_path();
    command.args = {"--helper=sleep"};
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    pids_.push_back(child->pid());
    auto free_port = pick_loopback_port();
    ASSERT_TRUE(free_port.ok()) << free_port.error();
    ports_.port = free_port.value();
    tokens_.token = std::string(64, 'b');
    process_.child = std::move(child.value());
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
