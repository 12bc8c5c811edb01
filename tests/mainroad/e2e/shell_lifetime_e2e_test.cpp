// How the real shell ends: its whole App Host tree goes with it however it
// is ended, and the session's end signals are honoured at every moment of
// the start.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>

#include "held_thread.h"
#include "main/loopback_port.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::ShellRun;
using test::free_port;

// Every living process whose environment carries this run's fixture output
// folder: the App Host and whatever it started, recorded or not.
std::vector<long> processes_of_run(const ShellRun& run) {
    const std::string marker = "TAVREL_FIXTURE_OUT=" + run.out().string();
    std::vector<long> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        bool carries = false;
        while (at < env.size() && !carries) {
            const auto end = env.find('\0', at);
            carries = env.compare(at, end == std::string::npos ? std::string::npos : end - at, marker) == 0;
            at = end == std::string::npos ? env.size() : end + 1;
        }
        if (carries && test::process_alive(std::stol(name))) found.push_back(std::stol(name));
    }
    return found;
}

std::vector<long> recorded_tree(const ShellRun& run) {
    std::vector<long> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(run.out(), ec)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("tree-") && name != "tree-ready") pids.push_back(std::stol(name.substr(5)));
    }
    return pids;
}

// Ends a failed test's leftovers so they do not outlive it.
void sweep(const ShellRun& run) {
    for (long pid : processes_of_run(run)) test::kill_pid(pid);
}

// The moments of the start at which the shell is killed outright.
enum class Moment { host_started, tree_started_health_pending, window_shown };

struct KillCase {
    const char* name;
    Moment moment;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledShell : public testing::TestWithParam<KillCase> {};

// A SIGKILL of the shell leaves nothing of the App Host's tree: its
// grandchild and a great-grandchild that left for a session of its own.
TEST_P(KilledShell, LeavesNoProcessOfTheAppHostTree) {
    ShellRun run({.fixture = "tree.mjs"});
    std::vector<std::pair<std::string, std::string>> env;
    if (GetParam().moment == Moment::tree_started_health_pending) env.emplace_back("TAVREL_FIXTURE_NEVER_HEALTHY", "1");
    run.start(free_port(), env);
    switch (GetParam().moment) {
        case Moment::host_started:
            ASSERT_TRUE(test::eventually(60s, [&] { return !run.host_pids().empty(); })) << run.stderr_text();
            break;
        case Moment::tree_started_health_pending:
            ASSERT_TRUE(test::eventually(60s, [&] { return !run.out_file("tree-ready").empty(); }))
                << run.stderr_text();
            break;
        case Moment::window_shown:
            ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
            ASSERT_FALSE(run.out_file("tree-ready").empty());
            break;
    }
    run.kill();
    EXPECT_EQ(run.wait_exit(10s), "signal: 9");
    EXPECT_TRUE(test::eventually(5s, [&] { return processes_of_run(run).empty(); }))
        << "left running: " << testing::PrintToString(processes_of_run(run));
    for (long pid : recorded_tree(run)) EXPECT_FALSE(test::process_alive(pid)) << pid;
    sweep(run);
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledShell,
                         testing::Values(KillCase{"HostStarted", Moment::host_started},
                                         KillCase{"HealthPending", Moment::tree_started_health_pending},
                                         KillCase{"WindowShown", Moment::window_shown}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SessionEndDuringStart : public testing::TestWithParam<SignalCase> {};

// While the start waits for an App Host that never becomes healthy, each
// session-end signal ends the shell at once with exit code 0, and the App
// Host's tree with it: no orderly stop (which would send the App Host its
// shutdown request) and no wait for the health limit (which ends the start
// with code 1).
TEST_P(SessionEndDuringStart, EndsTheShellAndItsAppHostAtOnce) {
    ShellRun run({.fixture = "tree.mjs"});
    run.start(free_port(), {{"TAVREL_FIXTURE_NEVER_HEALTHY", "1"}});
    ASSERT_TRUE(test::eventually(60s, [&] { return !run.out_file("tree-ready").empty(); })) << run.stderr_text();
    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), GetParam().signal), 0);
    EXPECT_EQ(run.wait_exit(50s), "exit code: 0") << run.stderr_text();
    EXPECT_EQ(run.out_file("shutdown-head.txt"), "");
    EXPECT_TRUE(test::eventually(60s, [&] { return processes_of_run(run).empty(); }))
        << "left running: " << testing::PrintToString(processes_of_run(run));
    sweep(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionEndDuringStart,
                         testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Int", SIGINT},
                                         SignalCase{"Hup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the window up, a session-end signal while the loop thread is held
// (a long paint, a loaded machine) still takes the orderly road once the
// loop runs again: the App Host gets its shutdown request and the shell
// ends with code 0.
TEST(SessionEnd, SignalWhileTheLoopIsBusyStopsTheAppHostInOrder) {
    ShellRun run;
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    {
        test::HeldThread loop(run.pid(), run.pid());
        ASSERT_TRUE(loop.held());
        run.terminate();
        // Held for two seconds, far past the loop's usual answer, unless
        // the shell ends without its loop meanwhile.
        (void)test::eventually(2s, [&] { return !test::process_alive(run.pid()); });
    }
    EXPECT_EQ(run.wait_exit(90s), "exit code: 0") << run.stderr_text();
    EXPECT_NE(run.out_file("shutdown-head.txt"), "") << "no shutdown request reached the App Host";
    EXPECT_FALSE(run.any_host_alive());
}

// The signal mask of a process as /proc shows it ("SigIgn", "SigCgt").
std::uint64_t signal_mask(std::int64_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return 0;
}

// Started with SIGHUP ignored (as under nohup), the shell keeps it ignored
// and still honours SIGTERM.
TEST(SessionEnd, AHangupIgnoredAtStartStaysIgnored) {
    ShellRun run({.fixture = "tree.mjs"});
    run.start(free_port(), {{"TAVREL_FIXTURE_NEVER_HEALTHY", "1"}}, true, true, {"/bin/sh", "-c", "trap '' HUP; exec \"$0\""});
    ASSERT_TRUE(test::eventually(60s, [&] { return !run.out_file("tree-ready").empty(); })) << run.stderr_text();
    const std::uint64_t hup = 1ULL << (SIGHUP - 1), term = 1ULL << (SIGTERM - 1);
    EXPECT_NE(signal_mask(run.pid(), "SigIgn") & hup, 0U);
    EXPECT_EQ(signal_mask(run.pid(), "SigCgt") & hup, 0U);
    EXPECT_NE(signal_mask(run.pid(), "SigCgt") & term, 0U);
    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0") << run.stderr_text();
    sweep(run);
}

}  // namespace
}  // namespace tavrel
