// The real shell under a private X display: a killed page renderer is logged
// and the page is loaded again.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "main/loopback_port.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::int64_t parent_of(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold spaces; the state and parent follow the last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::int64_t parent = 0;
    rest >> state >> parent;
    return parent;
}

bool descends_from(std::int64_t pid, std::int64_t ancestor) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        pid = parent_of(pid);
        if (pid == ancestor) return true;
    }
    return false;
}

// The web-engine renderer processes the shell started.
std::vector<std::int64_t> renderer_pids(std::int64_t shell) {
    std::vector<std::int64_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find("QtWebEngineProcess") == std::string::npos) continue;
        // A forked renderer rewrites its command line into one space-separated text.
        if (cmdline.find("--type=renderer ") == std::string::npos) continue;
        const auto pid = std::stoll(name);
        if (descends_from(pid, shell)) found.push_back(pid);
    }
    return found;
}

TEST(RecoveryE2E, KilledRendererIsLoggedAndThePageLoadedAgain) {
    test::ShellRun run({.fixture = "page-requests.mjs"});
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    run.start(port.value());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    const std::string base = "http://127.0.0.1:" + std::to_string(port.value());
    ASSERT_TRUE(test::eventually(30s, [&] { return run.out_file("requests.txt").find("GET / HTTP/1.1\n") != std::string::npos; }))
        << run.out_file("requests.txt");

    std::vector<std::int64_t> renderers;
    ASSERT_TRUE(test::eventually(30s, [&] { return !(renderers = renderer_pids(run.pid())).empty(); }))
        << test::run_program("/bin/ps", {"-eo", "pid,ppid,args"});
    for (const auto pid : renderers) ::kill(static_cast<pid_t>(pid), SIGKILL);

    const std::string failure_line =
        "[shell] the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " + base + "/\n";
    const std::string loading_line = "[shell] loading the page again (recovery 1): " + base + "/?recovery=1\n";
    EXPECT_TRUE(test::eventually(30s, [&] { return run.log_text().find(loading_line) != std::string::npos; }))
        << run.log_text();
    const auto log = run.log_text();
    const auto failure_at = log.find(failure_line);
    EXPECT_NE(failure_at, std::string::npos) << log;
    EXPECT_LT(failure_at, log.find(loading_line));
    EXPECT_TRUE(test::eventually(30s, [&] {
        return run.out_file("requests.txt").find("GET /?recovery=1 HTTP/1.1\n") != std::string::npos;
    })) << run.out_file("requests.txt");

    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
    EXPECT_FALSE(run.any_host_alive());
}

}  // namespace
}  // namespace tavrel
