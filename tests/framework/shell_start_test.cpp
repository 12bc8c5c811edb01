// The real shell: a second start hands over to the running copy, and a start
// without a display fails through the start-failure report.
#include <gtest/gtest.h>

#include <set>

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

// The run logs in the logs folder, crash files left out.
std::set<std::string> run_logs(const ShellRun& run) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(run.root().parent_path() / "data" / "logs", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("desktop-") && !name.starts_with("desktop-crash-") && name.ends_with(".log"))
            names.insert(name);
    }
    return names;
}

// Starting the program again to bring its window forward is a habit: every
// second start prunes the logs folder, and the log the running copy still
// writes (the one its crash report names) must outlive eleven of them.
TEST(ShellStart, SecondStartsKeepTheRunningCopysLog) {
    ShellRun run;
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    const auto first = run_logs(run);
    ASSERT_EQ(first.size(), 1u);
    const std::string own = *first.begin();

    // Eleven second starts with a log of their own each: a start within the
    // same second as the one before appends to that file, so each waits for
    // the next second, and one that still shares a second does not count.
    const auto second_now = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
    std::set<std::string> seen = first, now = first;
    int made = 0;
    for (int start = 0; made < 11 && start < 40; ++start) {
        const auto last = second_now();
        test::eventually(5s, [&] { return second_now() > last; });
        ASSERT_EQ(run.start_again(60s).text(), "exit code: 0");
        now = run_logs(run);
        for (const auto& name : now) made += seen.insert(name).second ? 1 : 0;
    }
    ASSERT_EQ(made, 11);
    EXPECT_TRUE(now.count(own)) << own << " was deleted";
    // The keep-ten rule holds for the rest: ten left at the last start, and its own.
    EXPECT_EQ(now.size(), 11u) << testing::PrintToString(now);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(run.pid()) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        EXPECT_FALSE(target.find("/logs/desktop-") != std::string::npos && target.ends_with("(deleted)")) << target;
    }

    run.terminate();
    EXPECT_EQ(run.wait_exit(60s), "exit code: 0");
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
