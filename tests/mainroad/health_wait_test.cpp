#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "helpers.h"
#include "identity/loopback_client.h"
#include "main/health_wait.h"
#include "main/listen_wait.h"
#include "main/loopback_port.h"
#include "platform/process_info.h"
#include "platform/socket.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HealthWait : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto pid : pids_) test::kill_pid(pid);
    }

    test::FixtureHost start(std::string_view script, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        auto host = test::start_fixture_host(script, out_.path(), env);
        pids_.push_back(host.pid);
        return host;
    }

    static HostExitProbe probe_of(platform::ChildProcess& child) {
        return [&child] { return child.try_wait(); };
    }

    std::string url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/health"; }

    test::TempDir out_;
    std::vector<std::int64_t> pids_;
};

TEST_F(HealthWait, HealthyHostEndsTheWait) {
    auto host = start("record.mjs");
    const auto begin = Clock::now();
    auto result = wait_for_host_health(host.port, 20s, probe_of(*host.child));
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_LT(Clock::now() - begin, 10s);
}

// An App Host that is healthy from the start: the first probe goes out at
// once and its answer ends the wait without a pause.
TEST_F(HealthWait, HealthyAppHostEndsTheWaitWellWithinOnePause) {
    test::LoopbackPeer host([](const std::string&) { return test::http_answer("200 OK", "{\"ok\":true,\"uptimeSec\":3}"); });
    const HostExitProbe running = [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); };
    const auto begin = Clock::now();
    auto result = wait_for_host_health(host.port(), 20s, running);
    const auto took = Clock::now() - begin;
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_LT(took, kHealthPause / 2);
    EXPECT_EQ(host.exchanges().size(), 1u);
}

// A probe at once, then one after every pause, until the limit has passed:
// counted by a peer that never answers as the App Host.
TEST_F(HealthWait, ProbesAtOnceThenOnceEveryPauseUntilTheLimit) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> pause;  // nothing: the shipped pause
        std::chrono::milliseconds expected_pause;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"the shipped pause", std::nullopt, 250ms, 2s},
        {"a pause of 100 ms", 100ms, 100ms, 1s},
    };
    const HostExitProbe running = [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackPeer host([](const std::string&) { return test::http_answer("200 OK", "{\"ok\":true}"); });
        const auto begin = Clock::now();
        auto result = c.pause ? wait_for_host_health(host.port(), c.limit, running, *c.pause)
                              : wait_for_host_health(host.port(), c.limit, running);
        const auto took = Clock::now() - begin;
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "the Tavrel App Host did not become healthy at " + url(host.port()) +
                                      ": the host answered with a non-2xx status");
        const auto probes = host.exchanges();
        ASSERT_FALSE(probes.empty());
        EXPECT_LT(probes.front().arrived - begin, 120ms) << "the first probe waits for nothing";
        for (std::size_t i = 1; i < probes.size(); ++i) {
            SCOPED_TRACE("probe " + std::to_string(i + 1));
            // The peer notes each arrival a little late or early; 15 ms is its slack.
            EXPECT_GE(probes[i].arrived - probes[i - 1].arrived, c.expected_pause - 15ms);
        }
        // Every pass after the first begins a pause after the one before, and
        // none begins at or after the limit.
        const auto most = static_cast<std::size_t>((c.limit + c.expected_pause - 1ms) / c.expected_pause);
        EXPECT_LE(probes.size(), most);
        EXPECT_GE(probes.size() + 2, most) << "far fewer probes than pauses fit into the limit";
        EXPECT_GE(took, c.limit);
        EXPECT_LT(took, c.limit + c.expected_pause + 1s);
    }
}

// The limit passes while a probe waits for its answer: the failure gives what
// the App Host answered before, not the cut probe's time-out.
TEST_F(HealthWait, AProbeCutShortByTheLimitKeepsTheAnswerBeforeIt) {
    std::promise<void> released;
    const auto release = released.get_future().share();
    std::atomic<int> probes{0};
    test::LoopbackPeer host([&](const std::string&) {
        if (probes++ > 0) release.wait();
        return test::http_answer("503 Service Unavailable", "{}");
    });
    const HostExitProbe running = [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); };
    auto result = wait_for_host_health(host.port(), 1s, running, 10ms);
    released.set_value();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the Tavrel App Host did not become healthy at " + url(host.port()) +
                                  ": the host answered with a non-2xx status");
    EXPECT_GE(probes.load(), 2) << "the second probe was the one cut short";
}

TEST_F(HealthWait, SlowHostIsWaitedFor) {
    auto host = start("slow.mjs");
    const auto begin = Clock::now();
    auto result = wait_for_host_health(host.port, 20s, probe_of(*host.child));
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_GE(Clock::now() - begin, 1500ms);
}

TEST_F(HealthWait, ExitDuringTheWaitGivesTheExitStatus) {
    auto host = start("exit-1.mjs");
    auto result = wait_for_host_health(host.port, 20s, probe_of(*host.child));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the Tavrel App Host stopped before it became healthy: exit status exit code: 1");
}

TEST_F(HealthWait, LimitPassingGivesTheLastError) {
    const HostExitProbe running = [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); };
    const HostExitProbe failing = [] { return Result<std::optional<platform::ExitStatus>>(make_error("no probe")); };

    auto no_uptime = start("no-uptime.mjs");
    // Node may take a while to listen on a busy machine; the limit is about
    // its answers, not its start.
    ASSERT_TRUE(test::eventually(20s, [&] { return loopback_http_get(url(no_uptime.port)).ok(); }));
    auto result = wait_for_host_health(no_uptime.port, 1s, running);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the Tavrel App Host did not become healthy at " + url(no_uptime.port) +
                                  ": the host answered with a non-2xx status");

    // A failed exit probe is ignored: the wait goes on to its limit.
    auto free_port = pick_loopback_port();
    ASSERT_TRUE(free_port.ok());
    const auto begin = Clock::now();
    result = wait_for_host_health(free_port.value(), 1s, failing);
    ASSERT_FALSE(result.ok());
    EXPECT_GE(Clock::now() - begin, 1s);
    const std::string prefix = "the Tavrel App Host did not become healthy at " + url(free_port.value()) + ": ";
    EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
}

// An App Host that sends a healthy answer one byte at a time, each within the
// receive time-out: the probe ends with the wait's limit, not when the answer
// is whole.
TEST_F(HealthWait, ADrippedAnswerEndsWithTheLimit) {
    auto host = start("drip.mjs", {{"TAVREL_FIXTURE_DRIP", "health"}, {"TAVREL_FIXTURE_DRIP_MS", "200"}});
    // Listening first: the limit is about its answer, not its start.
    ASSERT_TRUE(test::eventually(20s, [&] {
        return platform::TcpStream::connect(platform::SocketAddress::loopback_v4(host.port), 800ms).ok();
    }));
    auto result = wait_for_host_health(host.port, 1s, probe_of(*host.child));
    ASSERT_FALSE(result.ok()) << "the whole dripped answer was waited for";
    EXPECT_TRUE(result.error().starts_with("the Tavrel App Host did not become healthy at " + url(host.port) +
                                           ": the answer took longer than "))
        << result.error();
    EXPECT_TRUE(std::filesystem::exists(out_.path() / "health-drip-begun.txt"));
    EXPECT_FALSE(std::filesystem::exists(out_.path() / "health-drip-done.txt"));
}

TEST_F(HealthWait, ModelServerOnThePortIsNotTheAppHost) {
    auto free_port = pick_loopback_port();
    ASSERT_TRUE(free_port.ok());
    platform::Command command;
    command.program = test::node_program();
    command.args = {test::fixture("model-server.mjs").string(), std::to_string(free_port.value())};
    command.stdout_mode = platform::StdioMode::pipe;
    auto server = platform::spawn(command);
    ASSERT_TRUE(server.ok()) << server.error();
    pids_.push_back(server->pid());
    auto ready = *server->take_stdout();
    char byte = 0;
    (void)ready.read(std::span<char>(&byte, 1));  // "listening"
    auto result = wait_for_host_health(free_port.value(), 1s,
                                       [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the Tavrel App Host did not become healthy at " + url(free_port.value()) +
                                  ": a Tavrel model server (started from the Terminal) answers on this port, not the App Host");
}

// The connection error of loopback_http_get where nothing listens.
std::string refused_text(std::uint16_t port) {
    auto probe = loopback_http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
    EXPECT_FALSE(probe.ok()) << "something listens on port " << port;
    return probe.ok() ? std::string() : probe.error();
}

// Probes count only from a listener that the App Host's own process tree
// holds; while none is there they still go out, and what they meet is the
// last error.
TEST_F(HealthWait, TheGateLetsProbesCountOnlyFromTheAppHostsOwnListener) {
    enum class Holder { app_host, nobody, this_test };
    struct Case {
        const char* name;
        const char* script;
        Holder holder;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"the App Host listens", "record.mjs", Holder::app_host, 20s},
        {"nothing listens", "late-listen.mjs", Holder::nobody, 1s},
        {"another program of this user listens", "late-listen.mjs", Holder::this_test, 20s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = start(c.script);
        std::optional<test::LoopbackPeer> other;
        if (c.holder == Holder::this_test) {
            other.emplace([](const std::string&) { return test::http_answer("200 OK", "{\"ok\":true,\"uptimeSec\":1}"); },
                          host.port);
        }
        auto result = wait_for_host_health(host.port, c.limit, probe_of(*host.child), kHealthPause,
                                           host_listener_gate(host.port, host.child->tree_root()));
        switch (c.holder) {
            case Holder::app_host:
                EXPECT_TRUE(result.ok()) << result.error();
                break;
            case Holder::nobody:
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error(), "the Tavrel App Host did not become healthy at " + url(host.port) + ": " +
                                              refused_text(host.port));
                break;
            case Holder::this_test:
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error(), "another program holds the App Host's port " + std::to_string(host.port));
                EXPECT_TRUE(other->exchanges().empty()) << "a probe went to the other program";
                break;
        }
    }
}

// Only a 2xx answer is the App Host's, whatever its body says.
TEST_F(HealthWait, AnAnswerIsTheAppHostsOnlyWithA2xxStatus) {
    struct Case {
        const char* name;
        const char* status;
        bool healthy;
    };
    const Case cases[] = {
        {"500 with the App Host's body", "500 Internal Server Error", false},
        {"404 with the App Host's body", "404 Not Found", false},
        {"200 with the App Host's body", "200 OK", true},
    };
    const HostExitProbe running = [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackPeer host([&c](const std::string&) { return test::http_answer(c.status, "{\"ok\":true,\"uptimeSec\":1}"); });
        auto result = wait_for_host_health(host.port(), 1s, running, 100ms,
                                           host_listener_gate(host.port(), platform::current_process_id()));
        EXPECT_EQ(result.ok(), c.healthy) << (result.ok() ? std::string("healthy") : result.error());
        if (!c.healthy && !result.ok()) {
            EXPECT_EQ(result.error(), "the Tavrel App Host did not become healthy at " + url(host.port()) +
                                          ": the host answered with a non-2xx status");
        }
        EXPECT_FALSE(host.exchanges().empty());
    }
}

// A listen that comes after the wait has begun: the first probe follows it
// within a few tens of milliseconds, not at the next pass. The pause is long
// so that a probe held back to the next pass would come most of a second
// late.
TEST_F(HealthWait, TheFirstProbeFollowsALateListenAtOnce) {
    constexpr auto kPause = 1s;
    constexpr auto kLate = 150ms;
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    const HostExitProbe running = [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); };
    std::optional<test::LoopbackPeer> host;
    Clock::time_point listening;
    const auto begin = Clock::now();
    std::thread late([&] {
        std::this_thread::sleep_until(begin + kLate);
        host.emplace([](const std::string&) { return test::http_answer("200 OK", "{\"ok\":true,\"uptimeSec\":1}"); },
                     port.value());
        listening = Clock::now();
    });
    auto result = wait_for_host_health(port.value(), 20s, running, kPause,
                                       host_listener_gate(port.value(), platform::current_process_id()));
    late.join();
    EXPECT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(host);
    const auto probes = host->exchanges();
    ASSERT_FALSE(probes.empty());
    EXPECT_LT(probes.front().arrived - listening, 100ms)
        << "the first probe came " << std::chrono::duration_cast<std::chrono::milliseconds>(probes.front().arrived - listening).count()
        << " ms after the listen";
}

// The failure text ends with what the probes really met: the connection's
// error where nothing ever listens, the whole-exchange bound where the App
// Host listens late and then drips its answer.
TEST_F(HealthWait, TheFailureTextNamesWhatTheProbesMet) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::pair<std::string, std::string>> env;
        const char* ending;  // nothing: the connection error
    };
    const Case cases[] = {
        {"nothing ever listens", "late-listen.mjs", {}, nullptr},
        {"a late listen, then a dripped answer", "drip.mjs",
         {{"TAVREL_FIXTURE_LISTEN_AFTER_MS", "1000"}, {"TAVREL_FIXTURE_DRIP", "health"}, {"TAVREL_FIXTURE_DRIP_MS", "200"}},
         R"(the answer took longer than \d+ ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = start(c.script, c.env);
        auto result = wait_for_host_health(host.port, 4s, probe_of(*host.child), 100ms,
                                           host_listener_gate(host.port, host.child->tree_root()));
        ASSERT_FALSE(result.ok());
        const std::string prefix = "the Tavrel App Host did not become healthy at " + url(host.port) + ": ";
        if (c.ending == nullptr) {
            EXPECT_EQ(result.error(), prefix + refused_text(host.port));
        } else {
            EXPECT_TRUE(std::regex_match(result.error(), std::regex(std::regex_replace(prefix, std::regex(R"([.?])"), R"(\$&)") + c.ending)))
                << result.error();
            EXPECT_TRUE(std::filesystem::exists(out_.path() / "health-drip-begun.txt")) << "no probe reached the App Host";
        }
    }
}

// Another user's listener on the IPv6 wildcard: one that is IPv6-only takes
// no connection to 127.0.0.1 and blocks nothing; one that takes them holds
// the port, and the App Host's listen fails on it.
TEST_F(HealthWait, AnotherUsersListenerOnTheIpv6WildcardCountsByWhatItTakes) {
    if (!test::ForeignListener::possible()) GTEST_SKIP() << "needs root to run a listener as another user";
    struct Case {
        const char* name;
        bool v6only;
        bool refused;
    };
    const Case cases[] = {
        {"IPv6-only", true, false},
        {"dual-stack", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The App Host listens once the other user's listener does.
        auto host = start("late-listen.mjs");
        test::ForeignListener other(host.port, "::", c.v6only);
        ASSERT_TRUE(other.listening());
        test::write_file(out_.path() / "listen", "");
        auto result = wait_for_host_health(host.port, 20s, probe_of(*host.child), kHealthPause,
                                           host_listener_gate(host.port, host.child->tree_root()));
        if (c.refused) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "another program holds the App Host's port " + std::to_string(host.port));
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
        }
        std::filesystem::remove(out_.path() / "listen");
    }
}

}  // namespace
}  // namespace tavrel
