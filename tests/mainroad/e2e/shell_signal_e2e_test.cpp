// Signals that another process sends to the real shell while its page is
// up. The web engine and the toolkit run in the shell's own process: none of
// them may take over a signal that the crash report answers.
#include <gtest/gtest.h>

#include <signal.h>

#include "main/loopback_port.h"
#include "page_probe.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(ShellSignalE2E, SignalsSentWhileThePageIsUpLeaveTheirReport) {
    const struct {
        const char* name;
        int signo;
        const char* description;
    } cases[] = {
        {"SIGUSR1", SIGUSR1, "fatal signal SIGUSR1 (10)"},
        // The engine's script profiler takes this one while it profiles.
        {"SIGPROF", SIGPROF, "fatal signal SIGPROF (27)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ShellRun run({.app_host = true});
        const auto port = pick_loopback_port();
        ASSERT_TRUE(port.ok()) << port.error();
        const auto page = test::PageProbe::beside(port.value());
        run.start(port.value(), {page.env()});
        ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
        // The page has run its script: the engine is wholly up.
        std::string status;
        ASSERT_TRUE(test::eventually(60s, [&] {
            status = page.evaluate("document.getElementById('host-status').textContent").value_or("");
            return status.starts_with("\"Running: ");
        })) << status;
        ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), c.signo), 0);
        EXPECT_EQ(run.wait_exit(60s), "signal: 6");
        const std::string crash = run.crash_text();
        EXPECT_NE(crash.find("What:     the app stopped unexpectedly: " + std::string(c.description) +
                             " (at an unknown place, thread "),
                  std::string::npos)
            << crash;
        EXPECT_NE(run.log_text().find("[shell] The crash file is "), std::string::npos) << run.log_text();
        EXPECT_TRUE(test::eventually(60s, [&] { return !run.any_host_alive(); }));
    }
}

}  // namespace
}  // namespace tavrel
