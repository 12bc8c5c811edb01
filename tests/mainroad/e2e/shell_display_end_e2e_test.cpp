// The real shell on a display of the test's own that goes away, stops, or
// stops answering: a running application ends as at the session's end, a
// second session-end signal ends it at once, and a start held by the display
// ends within its bound.
#include <gtest/gtest.h>

#include <signal.h>

#include "main/loopback_port.h"
#include "private_display.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::PrivateDisplay;
using test::ShellRun;
using test::free_port;
using test::count;

// The X server ends under the window (a logout where the display goes
// first): the App Host gets its shutdown request, the log says in one line
// that the display went away, and nothing reports a failed start.
TEST(DisplayEnd, TheDisplayGoingAwayWithTheWindowUpEndsAsTheSessionDoes) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "no private display";
    ShellRun run({.app_host = true});
    run.start(free_port(), {{"DISPLAY", display.name()}});
    ASSERT_TRUE(test::eventually(60s, [&] { return display.shows_window(run.pid(), "Tavrel"); })) << run.stderr_text();
    ASSERT_FALSE(run.host_pids().empty()) << run.log_text();

    display.end();
    EXPECT_EQ(run.wait_exit(90s), "exit code: 0") << run.stderr_text();
    const std::string log = run.log_text();
    EXPECT_EQ(count(log, "[shell] the display went away (its connection broke): Tavrel ends as at the end of the "
                         "session\n"),
              1u)
        << log;
    EXPECT_NE(log.find("[host] stopping: the desktop shell asked for it\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("START FAILED"), std::string::npos) << log;
    EXPECT_EQ(run.crash_text(), "");
    EXPECT_FALSE(run.any_host_alive());
}

// With the X server held still, the exit road that the first session-end
// signal asks for can hang in the toolkit; the second signal ends the shell
// and the App Host's tree at once.
TEST(DisplayEnd, ASecondSignalEndsTheShellWhileTheDisplayIsStopped) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "no private display";
    ShellRun run({.app_host = true});
    run.start(free_port(), {{"DISPLAY", display.name()}});
    ASSERT_TRUE(test::eventually(60s, [&] { return display.shows_window(run.pid(), "Tavrel"); })) << run.stderr_text();
    ASSERT_FALSE(run.host_pids().empty()) << run.log_text();

    display.stop();
    run.terminate();
    // Two signals sent before the first is taken would count as one.
    ASSERT_TRUE(test::eventually(30s, [&] { return !test::signal_pending(run.pid(), SIGTERM); }));
    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0") << run.stderr_text();
    EXPECT_TRUE(test::eventually(30s, [&] { return !run.any_host_alive(); }));
    display.resume();
}

// A display that answers its check and the toolkit's first words, then
// stops answering (a stalled remote display), holds the window's start in
// the toolkit: the start fails once the bound (shortened here) has passed,
// with its report, and the App Host goes with it.
TEST(DisplayEnd, ADisplayThatStallsAfterItsCheckFailsTheStartWithinItsBound) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "no private display";
    test::DisplayProxy proxy(display);
    ASSERT_TRUE(proxy.ready()) << "no free port for a display";
    // The App Host listens only when told: the window comes after the stall.
    ShellRun run({.fixture = "late-listen.mjs"});
    run.start(free_port(), {{"DISPLAY", proxy.name()}, {"TAVREL_DESKTOP_TEST_WINDOW_LIMIT", "10"}});
    ASSERT_TRUE(test::eventually(60s, [&] { return !run.out_file("port").empty(); })) << run.stderr_text();
    // The App Host starts before the toolkit: the stall comes once the
    // toolkit has connected too.
    EXPECT_TRUE(test::eventually(60s, [&] { return proxy.connections() >= 2; }))
        << "the display check and the toolkit's own connection";
    proxy.stall();
    test::write_file(run.out() / "listen", "1");

    EXPECT_EQ(run.wait_exit(120s), "exit code: 1") << run.stderr_text();
    const std::string failure =
        "the window toolkit did not answer within 10 s while the Tavrel window was being opened (a display that "
        "stopped answering, for one)";
    EXPECT_NE(run.log_text().find("[shell] START FAILED: " + failure + "\n"), std::string::npos) << run.log_text();
    EXPECT_NE(run.crash_text().find("What:     " + failure + "\n"), std::string::npos) << run.crash_text();
    ASSERT_FALSE(run.host_pids().empty());
    EXPECT_TRUE(test::eventually(30s, [&] { return !run.any_host_alive(); }));
}

}  // namespace
}  // namespace tavrel
