// A display the toolkit cannot use ends the real shell with the build-failure
// report and exit code 1, whichever platform the environment names.
#include <gtest/gtest.h>

#include "main/loopback_port.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::ShellRun;

struct DisplayCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* cause;  // what the failure text names
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class UnusableDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(UnusableDisplay, GivesTheBuildFailureReport) {
    ShellRun run;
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
