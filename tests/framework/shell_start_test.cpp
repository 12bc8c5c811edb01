// The real shell: the order of its start as a user meets it. The log's two
// start lines come first; a second start hands over to the running copy
// before it starts anything; a start that cannot be built fails through the
// start-failure report, before any failure of the App Host's start, and ends
// the App Host it started before it says so.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../mainroad/e2e/shell_run.h"
#include "main/loopback_port.h"
#include "platform/os_version.h"
#include "platform/process.h"

#ifndef TAVREL_HELD_BACKEND
#error "TAVREL_HELD_BACKEND must name the test's window back end without an entry point"
#endif

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::LayoutOptions;
using test::ShellRun;
using test::free_port;
using test::count;

std::string start_lines(std::int64_t pid) {
    return "[shell] Tavrel desktop 0.2.19 starting (pid " + std::to_string(pid) + ")\n[shell] " +
           platform::os_version_text() + "\n";
}

TEST(ShellStart, SecondStartHandsOverAndEndsWithZeroWhileTheFirstKeepsItsWindow) {
    ShellRun run({.node_recorded = true});
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    ASSERT_EQ(run.host_pids().size(), 1u);
    EXPECT_EQ(run.node_starts().size(), 1u);
    EXPECT_TRUE(run.log_text().starts_with(start_lines(run.pid()))) << run.log_text();

    const auto elsewhere = run.root().parent_path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    EXPECT_EQ(run.start_again(30s, elsewhere, {"--from-a-second-start"}).text(), "exit code: 0");

    // The second copy wrote its own start lines, nothing else, and started
    // no App Host.
    EXPECT_EQ(count(run.log_text(), "Tavrel desktop 0.2.19 starting (pid "), 2u) << run.log_text();
    EXPECT_EQ(count(run.log_text(), "[shell] "), 4u) << run.log_text();
    EXPECT_EQ(run.host_pids().size(), 1u);
    EXPECT_EQ(run.node_starts().size(), 1u) << "the second copy started Node";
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

// A second copy hands over before it loads its window back end: one
// installed without it hands over all the same, and starts no Node.
TEST(ShellStart, ASecondCopyHandsOverWithoutItsWindowBackEnd) {
    ShellRun run({.app_host = true, .node_recorded = true});
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    ASSERT_EQ(run.node_starts().size(), 1u);

    // The same installed copy, App Host and Node included, but for the
    // window back end.
    const auto bare = run.root().parent_path() / "without-window-back-end";
    std::filesystem::copy(run.root(), bare,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    std::filesystem::remove(bare / "tavrel-window.so");
    EXPECT_EQ(run.start_again(30s, {}, {}, {}, bare / "tavrel-desktop").text(), "exit code: 0") << run.log_text();
    EXPECT_EQ(run.node_starts().size(), 1u) << "the second copy started Node";
    EXPECT_EQ(run.log_text().find("START FAILED"), std::string::npos) << run.log_text();
    EXPECT_EQ(count(run.log_text(), "Tavrel desktop 0.2.19 starting (pid "), 2u) << run.log_text();
    EXPECT_TRUE(run.window_titled("Tavrel"));

    run.terminate();
    EXPECT_EQ(run.wait_exit(60s), "exit code: 0");
    EXPECT_TRUE(run.node_processes().empty());
}

// The display is asked before the hand-over: a second copy that has none
// fails as a first one would, and the running copy keeps its window.
TEST(ShellStart, ASecondCopyWithoutADisplayFailsAsAFirstOneWould) {
    ShellRun run({.node_recorded = true});
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    EXPECT_EQ(run.start_again(30s, {}, {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}).text(),
              "exit code: 1");
    EXPECT_NE(run.log_text().find("[shell] START FAILED: the Tavrel application could not be built: no display: the "
                                  "environment variable DISPLAY is empty\n"),
              std::string::npos)
        << run.log_text();
    EXPECT_EQ(run.node_starts().size(), 1u) << "the second copy started Node";
    EXPECT_TRUE(run.window_titled("Tavrel"));
    run.terminate();
    EXPECT_EQ(run.wait_exit(60s), "exit code: 0");
}

// The App Host starts before the window back end is built; should both
// fail, the build's failure is the one reported, as it came first before.
TEST(ShellStart, AFailedBuildIsReportedBeforeAFailedStartOfTheAppHost) {
    const std::vector<std::pair<std::string, std::string>> no_display = {
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    struct Case {
        const char* name;
        LayoutOptions layout;
        std::vector<std::pair<std::string, std::string>> env;
        std::string reported;  // a regular expression after "could not be built: "
        std::string held;      // the App Host's failure, not reported
    };
    const Case cases[] = {
        {"no display and no Node", {.node = false}, no_display,
         "no display: the environment variable DISPLAY is empty", "the bundled Node runtime is missing"},
        {"no window back end and no Node", {.node = false, .window_backend = false}, {},
         R"(the library \S+/installed/tavrel-window\.so cannot be loaded: No such file or directory \(os error 2\))",
         "the bundled Node runtime is missing"},
        {"no window back end and no built UI", {.dist = false, .window_backend = false}, {},
         R"(the library \S+/installed/tavrel-window\.so cannot be loaded: )", "the built UI is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRun run(c.layout);
        run.start(free_port(), c.env);
        EXPECT_EQ(run.wait_exit(60s), "exit code: 1") << run.stderr_text();
        const std::string log = run.log_text();
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[shell\] START FAILED: the Tavrel application could not be built: )" +
                                                      c.reported)))
            << log;
        EXPECT_EQ(count(log, "START FAILED"), 1u) << log;
        EXPECT_EQ(log.find(c.held), std::string::npos) << log;
    }
}

// A window back end that cannot be loaded is a build failure. The App Host
// was started before the back end, and it ends before the failure is shown;
// the start's bound (shortened here), which runs from the App Host's start,
// does not cut the report short.
TEST(ShellStart, AWindowBackEndThatCannotBeLoadedEndsTheAppHostBeforeItsReport) {
    test::TempDir scratch;
    const auto junk = scratch.path() / "junk.so";
    test::write_file(junk, "not a library\n");
    struct Case {
        const char* name;
        LayoutOptions layout;
        std::string reason;  // a regular expression after the library's name
        bool node_started;   // before the back end, for sure
    };
    const Case cases[] = {
        {"missing", {.app_host = true, .window_backend = false, .node_recorded = true},
         R"(cannot be loaded: No such file or directory \(os error 2\))", false},
        {"not a library", {.app_host = true, .window_backend_file = junk, .node_recorded = true},
         R"(cannot be loaded: \S+/installed/tavrel-window\.so: file too short)", false},
        {"without an entry point", {.app_host = true, .window_backend_file = TAVREL_HELD_BACKEND, .node_recorded = true},
         R"(has no tavrel_window_backend: \S+/installed/tavrel-window\.so: undefined symbol: tavrel_window_backend)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRun run(c.layout);
        run.start(free_port(), {{"TAVREL_DESKTOP_TEST_WINDOW_LIMIT", "1"}}, false);
        // The message box: the report is being shown, the shell waits for it.
        ASSERT_TRUE(test::eventually(60s, [&] { return test::any_window_titled("Tavrel"); })) << run.stderr_text();
        // Watched past the bound: no second report.
        EXPECT_FALSE(test::eventually(3s, [&] { return count(run.log_text(), "START FAILED") > 1; })) << run.log_text();
        EXPECT_TRUE(test::process_alive(run.pid()));
        if (c.node_started) EXPECT_EQ(run.node_starts().size(), 1u);
        EXPECT_TRUE(run.node_processes().empty()) << "an App Host still runs while the failure is shown";
        const std::string text = R"(the Tavrel application could not be built: the library \S+/installed/tavrel-window\.so )" + c.reason;
        EXPECT_TRUE(std::regex_search(run.log_text(), std::regex(R"(\[shell\] START FAILED: )" + text))) << run.log_text();
        EXPECT_TRUE(std::regex_search(run.crash_text(), std::regex(text))) << run.crash_text();
        std::string status = "still running";
        test::eventually(60s, [&] {
            test::run_program("/usr/bin/wmctrl", {"-c", "Tavrel"});
            status = run.wait_exit(1s);
            return status != "still running";
        });
        EXPECT_EQ(status, "exit code: 1");
        EXPECT_TRUE(run.node_processes().empty());
    }
}

// The session's end is honoured from the start on: while the window back
// end loads, the App Host already runs, and a session-end signal ends the
// shell at once with exit code 0 and the App Host's tree with it.
TEST(ShellStart, ASessionEndWhileTheWindowBackEndLoadsEndsTheShellAndItsAppHost) {
    ShellRun run({.app_host = true, .window_backend_file = TAVREL_HELD_BACKEND, .node_recorded = true});
    test::write_file(run.out() / "hold", "");
    run.start(free_port());
    ASSERT_TRUE(test::eventually(60s, [&] { return !run.node_processes().empty(); })) << run.stderr_text();
    run.terminate();
    EXPECT_EQ(run.wait_exit(60s), "exit code: 0") << run.stderr_text();
    EXPECT_TRUE(test::eventually(60s, [&] { return run.node_processes().empty(); }));
    EXPECT_EQ(run.log_text().find("START FAILED"), std::string::npos) << run.log_text();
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
