// The real shell: a second start hands over to the running copy, and a start
// without a display fails through the start-failure report.
#include <gtest/gtest.h>

#include "../mainroad/e2e/shell_run.h"
#include "main/loopback_port.h"
#include "platform/process.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::ShellRun;

std::uint16_t free_port() {
    auto port = pick_loopback_port();
    if (!port.ok()) throw std::runtime_error(port.error());
    return port.value();
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ShellStart, SecondStartHandsOverAndEndsWithZeroWhileTheFirstKeepsItsWindow) {
    ShellRun run;
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    ASSERT_EQ(run.host_pids().size(), 1u);

    const auto elsewhere = run.root().parent_path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    EXPECT_EQ(run.start_again(30s, elsewhere, {"--from-a-second-start"}).text(), "exit code: 0");

    // The second copy wrote its own start lines and started no App Host.
    EXPECT_EQ(count(run.log_text(), "Tavrel desktop 0.2.19 starting (pid "), 2u) << run.log_text();
    EXPECT_EQ(run.host_pids().size(), 1u);
    EXPECT_TRUE(run.window_titled("Tavrel"));

    // A minimised window comes back at the next second start.
    // Asked again while the window shows: a loaded window manager now and
    // then drops the request, and a search that a window's end cuts short
    // finds nothing to minimise.
    ASSERT_TRUE(test::eventually(60s, [&] {
        test::run_program("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(run.pid()), "--name",
                                               "^Tavrel$", "windowminimize"});
        return test::eventually(5s, [&] { return !run.window_titled("Tavrel"); });
    })) << "the window stays";
    EXPECT_EQ(run.start_again(30s, elsewhere, {}).text(), "exit code: 0");
    EXPECT_TRUE(test::eventually(10s, [&] { return run.window_titled("Tavrel"); }));

    run.terminate();
    EXPECT_EQ(run.wait_exit(60s), "exit code: 0");
    EXPECT_FALSE(run.any_host_alive());
}

TEST(ShellStart, WithoutADisplayTheBuildFailsWithTheReportAndExitCodeOne) {
    ShellRun run;
    run.start(free_port(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    EXPECT_EQ(run.wait_exit(30s), "exit code: 1") << run.stderr_text();
    const std::string failure =
        "the Tavrel application could not be built: no display: the environment variable DISPLAY is empty";
    EXPECT_NE(run.log_text().find("[shell] START FAILED: " + failure + "\n"), std::string::npos) << run.log_text();
    EXPECT_NE(run.crash_text().find(failure), std::string::npos) << run.crash_text();
    EXPECT_TRUE(run.host_pids().empty());
}

}  // namespace
}  // namespace tavrel
