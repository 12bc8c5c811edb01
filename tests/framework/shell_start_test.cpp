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

// Another start of the same installed shell, with the first one's data folder.
platform::ExitStatus start_again(const ShellRun& run, const std::filesystem::path& cwd,
                                 std::vector<std::string> args) {
    platform::Command command;
    command.program = run.root() / "tavrel-desktop";
    command.args = std::move(args);
    command.current_dir = cwd;
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::null_device;
    command.stderr_mode = platform::StdioMode::null_device;
    command.set_env("TAVREL_DESKTOP_DATA_DIR", (run.root().parent_path() / "data").string());
    command.set_env("TAVREL_FIXTURE_OUT", run.out().string());
    command.set_env("TAVREL_NO_DIALOG", "1");
    auto child = platform::spawn(command);
    if (!child.ok()) throw std::runtime_error(child.error());
    platform::ExitStatus status{true, -1};
    test::eventually(30s, [&] {
        auto ended = child->try_wait();
        if (ended.ok() && ended.value()) status = *ended.value();
        return status.code != -1;
    });
    if (status.code == -1) (void)child->kill();
    return status;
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
    EXPECT_EQ(start_again(run, elsewhere, {"--from-a-second-start"}).text(), "exit code: 0");

    // The second copy wrote its own start lines and started no App Host.
    EXPECT_EQ(count(run.log_text(), "Tavrel desktop 0.2.19 starting (pid "), 2u) << run.log_text();
    EXPECT_EQ(run.host_pids().size(), 1u);
    EXPECT_TRUE(run.window_titled("Tavrel"));

    // A minimised window comes back at the next second start.
    ASSERT_EQ(test::run_program("/usr/bin/xdotool",
                                {"search", "--onlyvisible", "--pid", std::to_string(run.pid()), "--name", "^Tavrel$",
                                 "windowminimize", "--sync"}),
              "");
    ASSERT_TRUE(test::eventually(10s, [&] { return !run.window_titled("Tavrel"); }));
    EXPECT_EQ(start_again(run, elsewhere, {}).text(), "exit code: 0");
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
