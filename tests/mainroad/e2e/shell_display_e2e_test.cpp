// A display the toolkit cannot use ends the real shell with the build-failure
// report and exit code 1, whichever platform the environment names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <thread>

#include "main/loopback_port.h"
#include "platform/socket.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::ShellRun;

struct DisplayCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* cause;  // what the failure text names
    bool trial_program = true;  // tavrel-error-box beside the shell
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class UnusableDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(UnusableDisplay, GivesTheBuildFailureReport) {
    ShellRun run;
    if (!GetParam().trial_program) std::filesystem::remove(run.root() / "tavrel-error-box");
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok());
    run.start(port.value(), GetParam().env);
    EXPECT_EQ(run.wait_exit(60s), "exit code: 1") << run.stderr_text();
    const std::string log = run.log_text();
    EXPECT_NE(log.find("[shell] START FAILED: the Tavrel application could not be built: " + std::string(GetParam().cause)),
              std::string::npos)
        << log;
    EXPECT_NE(run.crash_text().find("What:     the Tavrel application could not be built: "), std::string::npos);
    EXPECT_TRUE(run.host_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, UnusableDisplay,
    testing::Values(
        DisplayCase{"WaylandSocketMissing",
                    {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", "tavrel-no-such-wayland"}},
                    "the display \"tavrel-no-such-wayland\" (WAYLAND_DISPLAY) cannot be used"},
        DisplayCase{"WaylandNamed", {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "tavrel-no-such-wayland"}},
                    "the display platform \"wayland\" (QT_QPA_PLATFORM) cannot be used"},
        DisplayCase{"WaylandNamedWithoutTheTrialProgram",
                    {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "tavrel-no-such-wayland"}},
                    "the display platform \"wayland\" (QT_QPA_PLATFORM) cannot be checked: ",
                    false},
        DisplayCase{"UnknownPlatformNamed", {{"QT_QPA_PLATFORM", "tavrel-no-such-platform"}},
                    "the display platform \"tavrel-no-such-platform\" (QT_QPA_PLATFORM) cannot be used"},
        DisplayCase{"X11Unset", {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}},
                    "no display: the environment variable DISPLAY is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// The trial of the display reads what the trial program says while it runs:
// a program that says much (the toolkit's plug-in debugging, for one) must
// not block on a full pipe until the trial's time is up.
TEST(UnusableDisplayTrial, ATalkativeTrialProgramIsHeardOut) {
    ShellRun run;
    const auto trial = run.root() / "tavrel-error-box";
    std::filesystem::remove(trial);
    test::write_file(trial,
                     "#!/bin/sh\n"
                     "i=0; while [ $i -lt 2000 ]; do echo \"debug line $i of the toolkit's plug-in search\" >&2; "
                     "i=$((i+1)); done\n"
                     "exit 3\n");
    std::filesystem::permissions(trial, std::filesystem::perms::owner_all);
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok());
    run.start(port.value(), {{"QT_QPA_PLATFORM", "tavrel-no-such-platform"}});
    EXPECT_EQ(run.wait_exit(60s), "exit code: 1") << run.stderr_text();
    const std::string log = run.log_text();
    EXPECT_NE(log.find("the display platform \"tavrel-no-such-platform\" (QT_QPA_PLATFORM) cannot be used (exit code: 3): "
                       "debug line 0 of"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// An X display on a loopback port (display N is port 6000 + N) that takes
// every connection and then says nothing, or says what no X server says.
class FakeXServer {
public:
    explicit FakeXServer(std::string greeting) : greeting_(std::move(greeting)) {
        for (int n = 100; n < 1000 && !listener_.valid(); ++n) {
            auto bound = platform::TcpListener::bind_loopback(static_cast<std::uint16_t>(6000 + n), 16);
            if (bound.ok()) {
                listener_ = std::move(bound.value());
                display_ = "127.0.0.1:" + std::to_string(n);
            }
        }
        if (listener_.valid()) server_ = std::thread([this] { serve(); });
    }
    ~FakeXServer() {
        stopping_ = true;
        if (server_.joinable()) {
            // One more connection wakes the accept.
            (void)platform::TcpStream::connect(*listener_.local_address(), std::chrono::seconds(5));
            server_.join();
        }
    }
    const std::string& display() const { return display_; }

private:
    void serve() {
        while (!stopping_) {
            auto connection = listener_.accept();
            if (!connection.ok() || stopping_) break;
            // An X server speaks only after the client's setup request; an
            // answer sent before it leaves the client waiting for ever.
            if (!greeting_.empty() && read_setup_head(connection.value())) (void)connection->send_all(greeting_);
            // Held open: the client waits on an answer that never comes.
            held_.push_back(std::move(connection.value()));
        }
    }

    // The setup request's fixed 12-byte head, within 30 s in all.
    static bool read_setup_head(platform::TcpStream& connection) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        char head[12];
        std::size_t got = 0;
        while (got < sizeof head) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !connection.set_receive_timeout(left).ok()) return false;
            auto n = connection.receive(std::span<char>(head + got, sizeof head - got));
            if (!n.ok() || n.value() == 0) return false;
            got += n.value();
        }
        return true;
    }

    std::string greeting_;
    platform::TcpListener listener_;
    std::string display_;
    std::atomic<bool> stopping_{false};
    std::vector<platform::TcpStream> held_;
    std::thread server_;
};

struct FakeXCase {
    const char* name;
    std::string greeting;
    const char* failure;  // what the report says of the display
};

void PrintTo(const FakeXCase& c, std::ostream* os) { *os << c.name; }

class UnusableXServer : public testing::TestWithParam<FakeXCase> {};

TEST_P(UnusableXServer, GivesTheBuildFailureReport) {
    FakeXServer server(GetParam().greeting);
    ASSERT_FALSE(server.display().empty()) << "no free port for a display";
    ShellRun run;
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok());
    run.start(port.value(), {{"DISPLAY", server.display()}, {"QT_QPA_PLATFORM", "xcb"}});
    EXPECT_EQ(run.wait_exit(120s), "exit code: 1") << run.stderr_text();
    const std::string log = run.log_text();
    const std::string failed =
        "[shell] START FAILED: the Tavrel application could not be built: the display \"" + server.display() + "\" ";
    EXPECT_NE(log.find(failed + GetParam().failure), std::string::npos) << log << run.stderr_text();
    EXPECT_NE(run.crash_text().find("What:     the Tavrel application could not be built: "), std::string::npos);
    EXPECT_TRUE(run.host_pids().empty());
}

// A greeting that claims success: status 1, protocol 11.0, and then a setup
// of `words` four-byte words, each byte `fill`.
std::string greeting(std::uint16_t words, char fill) {
    std::string bytes = {char(1), char(0), char(11), char(0), char(0), char(0), char(words & 0xff), char(words >> 8)};
    return bytes + std::string(std::size_t(words) * 4, fill);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnusableXServer,
    testing::Values(FakeXCase{"Silent", "", "did not answer within 15 s"},
                    FakeXCase{"ShortSetup", greeting(2, char(0xff)), "could not be opened"},
                    FakeXCase{"JunkSetup", greeting(600, char(0xab)), "could not be opened"},
                    FakeXCase{"Noise", std::string(8 + 0xabab * 4, char(0xab)), "could not be opened"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
