#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "helper.h"
#include "platform/fail_fast.h"
#include "platform/fatal_signal.h"
#include "platform/job.h"
#include "platform/port_listener.h"
#include "platform/posix/proc_children.h"
#include "platform/process.h"
#include "platform/self_process.h"
#include "platform/std_stream.h"
#include "support/eventually.h"

namespace helper {

std::string self_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool alive(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(in, all)) return false;
    const auto paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z' && all[paren + 2] != 'X';
}

bool wait_gone(long pid) {
    return tavrel::test::eventually(std::chrono::seconds(20), [pid] { return !alive(pid); });
}

char state_of(long pid) {
    tavrel::platform::ProcStat st;
    return tavrel::platform::read_proc_stat(static_cast<pid_t>(pid), st) ? st.state : '\0';
}

namespace {

using tavrel::platform::Command;
using tavrel::platform::spawn;

// Starts children in the job, prints their process ids (one per line) and
// ends as `how` says.
[[noreturn]] void job_child(const std::string& how, const std::string& detached_file) {
    if (!tavrel::platform::enter_kill_on_close_job()) std::_Exit(3);
    Command plain{.program = "sleep", .args = {"1000"}, .stdout_mode = tavrel::platform::StdioMode::null_device};
    auto a = spawn(plain);
    // A grandchild that leaves its parent's group and is orphaned: only the
    // adopting job can still find it.
    Command orphan{.program = "sh", .args = {"-c", "setsid sleep 1000 >/dev/null & echo $!"},
                   .stdout_mode = tavrel::platform::StdioMode::pipe};
    auto b = spawn(orphan);
    if (!a || !b) std::_Exit(4);
    const std::string line = b->take_stdout()->read_to_end();
    (void)b->wait();
    if (!detached_file.empty()) {
        Command d{.program = "sh", .args = {"-c", "echo $$ > '" + detached_file + "'; exec sleep 1000"},
                  .stdout_mode = tavrel::platform::StdioMode::null_device};
        if (!tavrel::platform::spawn_detached(d)) std::_Exit(5);
        for (int i = 0; i < 200; ++i) {
            std::ifstream f(detached_file);
            long pid = 0;
            if (f >> pid && pid > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::printf("%lld\n%s", static_cast<long long>(a->pid()), line.c_str());
    std::fflush(stdout);
    if (how == "exit") std::exit(0);
    if (how == "exit_process") tavrel::platform::exit_process(1);
    if (how == "fail_fast") tavrel::platform::fail_fast();
    if (how == "segv") {
        tavrel::platform::install_fatal_signal_handler([](const char*) { tavrel::platform::fail_fast(); });
        ::raise(SIGSEGV);
    }
    if (how == "sigkill") ::raise(SIGKILL);
    std::_Exit(6);
}

// One spawn in the job: "started" or the spawn's error on stdout.
[[noreturn]] void job_spawn() {
    if (!tavrel::platform::enter_kill_on_close_job()) std::_Exit(3);
    auto child = spawn({.program = "true"});
    std::printf("%s\n", child ? "started" : child.error().c_str());
    std::fflush(stdout);
    if (child) (void)child->wait();
    std::_Exit(0);
}

// Ended orphans of the job's groups are reaped while the process runs; its
// own children keep their exit status for their owner.
[[noreturn]] void reap_child() {
    if (!tavrel::platform::enter_kill_on_close_job()) std::_Exit(3);
    auto own = spawn({.program = "sh", .args = {"-c", "exit 7"}});
    Command orphan_maker{.program = "sh", .args = {"-c", "sleep 0.2 >/dev/null & echo $!"},
                         .stdout_mode = tavrel::platform::StdioMode::pipe};
    auto maker = spawn(orphan_maker);
    if (!own || !maker) std::_Exit(4);
    const std::string line = maker->take_stdout()->read_to_end();
    (void)maker->wait();
    const long orphan = std::atol(line.c_str());
    bool reaped = false;
    for (int i = 0; i < 60 && !reaped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reaped = !std::filesystem::exists("/proc/" + std::to_string(orphan));
    }
    if (!reaped) std::_Exit(5);
    auto status = own->wait();
    if (!status || status->text() != "exit code: 7") std::_Exit(6);
    std::_Exit(0);
}

// One thread ends the process with 0 and so ends the job's child; the main
// thread sees the child end and then ends the process with 1, as a start
// that loses its App Host does. The first end must decide the code.
[[noreturn]] void exit_race() {
    if (!tavrel::platform::enter_kill_on_close_job()) std::_Exit(3);
    auto child = spawn({.program = "sleep", .args = {"1000"}});
    if (!child) std::_Exit(4);
    std::thread([] { tavrel::platform::exit_process(0); }).detach();
    (void)child->wait();
    tavrel::platform::exit_process(1);
}

// The keeper that stands between this process and its job child.
pid_t keeper_of(const tavrel::platform::ChildProcess& child) {
    tavrel::platform::ProcStat st;
    if (!tavrel::platform::read_proc_stat(static_cast<pid_t>(child.pid()), st)) std::_Exit(7);
    return st.ppid;
}

// Stops the job child's keeper (it can then answer nothing), prints the
// child's and the keeper's numbers, and then ends as `how` says: "kill"
// kills the child and prints how it ended, "exit" ends the process.
[[noreturn]] void stopped_keeper(const std::string& how) {
    if (!tavrel::platform::enter_kill_on_close_job()) std::_Exit(3);
    auto child = spawn({.program = "sleep", .args = {"1000"}, .stdout_mode = tavrel::platform::StdioMode::null_device});
    if (!child) std::_Exit(4);
    const pid_t keeper = keeper_of(*child);
    std::printf("%lld %d\n", static_cast<long long>(child->pid()), static_cast<int>(keeper));
    std::fflush(stdout);
    ::kill(keeper, SIGSTOP);
    if (!tavrel::test::eventually(std::chrono::seconds(30), [keeper] { return state_of(keeper) == 'T'; }))
        std::_Exit(5);
    if (how == "exit") tavrel::platform::exit_process(0);
    (void)child->kill();
    auto status = child->wait();
    std::printf("%s\n", status ? status->text().c_str() : status.error().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// Forks a line of `depth` processes, each the parent of the next, in a
// session of its own; the first leaves its parent at once, so the line is
// orphaned into the keeper's care. Each prints its number and, once it has
// forked the next, runs a few threads, as the App Host does.
[[noreturn]] void orphan_line(int depth) {
    if (::fork() != 0) std::_Exit(0);
    ::setsid();
    for (int i = 0; i < depth; ++i) {
        std::printf("%d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        if (i + 1 == depth || ::fork() != 0) break;
    }
    for (int i = 0; i < 4; ++i)
        std::thread([] {
            for (;;) ::pause();
        }).detach();
    for (;;) ::pause();
}

// A line of orphans whose keeper is killed outright: the line passes to
// this process, which must end all of it when it ends. Prints the line's
// numbers.
[[noreturn]] void keeper_dies_first(int depth) {
    if (!tavrel::platform::enter_kill_on_close_job()) std::_Exit(3);
    Command line{.program = self_path(),
                 .args = {"--helper=orphan-line", std::to_string(depth)},
                 .stdout_mode = tavrel::platform::StdioMode::pipe,
                 .stderr_mode = tavrel::platform::StdioMode::null_device};
    auto maker = spawn(line);
    if (!maker) std::_Exit(4);
    auto out = maker->take_stdout();
    std::string pids;
    char buf[256];
    for (int lines = 0; lines < depth;) {
        const auto got = out->read(buf);
        if (got.interrupted) continue;
        if (got.bytes == 0) std::_Exit(5);
        pids.append(buf, got.bytes);
        lines = static_cast<int>(std::count(pids.begin(), pids.end(), '\n'));
    }
    (void)maker->wait();
    // The maker ends at once and its keeper reaps it, so its parent cannot be
    // read from it; once it has ended, its orphans are the keeper's.
    const long first = std::atol(pids.c_str());
    tavrel::platform::ProcStat st;
    if (!tavrel::platform::read_proc_stat(static_cast<pid_t>(first), st)) std::_Exit(7);
    const pid_t keeper = st.ppid;
    if (keeper == ::getpid()) std::_Exit(8);
    ::kill(keeper, SIGKILL);
    if (!tavrel::test::eventually(std::chrono::seconds(30), [&] {
            return tavrel::platform::read_proc_stat(static_cast<pid_t>(first), st) && st.ppid == ::getpid();
        }))
        std::_Exit(6);
    std::printf("%s", pids.c_str());
    std::fflush(stdout);
    tavrel::platform::exit_process(0);
}

void say(const char* text) { [[maybe_unused]] auto n = ::write(1, text, std::strlen(text)); }

std::atomic<bool> g_hook_running{false};
std::atomic<bool> g_second_exit{false};

// A library's exit after hooks were set. "newest-first": a hook set after a
// library registered an exit handler runs ahead of that handler, and an
// earlier hook no longer runs. "two-threads": an exit on a second thread
// while the hook runs waits for the end the hook makes, and runs no
// handler. "forked-copy": a copy made by fork that ends with exit runs no
// hook.
[[noreturn]] void foreign_exit(const std::string& how) {
    if (how == "forked-copy") {
        tavrel::platform::on_foreign_exit([](int code) { say(("hook " + std::to_string(code) + "\n").c_str()); });
        const pid_t copy = ::fork();
        if (copy == 0) std::exit(6);
        int status = 0;
        ::waitpid(copy, &status, 0);
        say(("copy " + std::to_string(WEXITSTATUS(status)) + "\n").c_str());
        std::exit(2);
    }
    if (how == "newest-first") {
        tavrel::platform::on_foreign_exit([](int) { say("first hook\n"); });
        std::atexit([] { say("library\n"); });
        tavrel::platform::on_foreign_exit([](int code) { say(("hook " + std::to_string(code) + "\n").c_str()); });
        std::exit(3);
    }
    std::atexit([] {
        say("library\n");
        ::_exit(4);
    });
    tavrel::platform::on_foreign_exit([](int) {
        g_hook_running.store(true);
        tavrel::test::eventually(std::chrono::seconds(30), [] { return g_second_exit.load(); });
        // Time for the second exit to run what it would run; a slow machine
        // can only shorten what it gets done.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        say("hook\n");
        ::_exit(5);
    });
    std::thread([] {
        tavrel::test::eventually(std::chrono::seconds(30), [] { return g_hook_running.load(); });
        g_second_exit.store(true);
        std::exit(9);
    }).detach();
    std::exit(1);
}

// In a job, as the shell starts the App Host: a child shell starts a
// listener on 127.0.0.1:port in a session of its own and ends. Prints the
// listener's process id, its parent's, the child's tree root and the child's
// own id, then the port's holder judged from the tree root and from the
// child alone (the numbers of PortHolder).
[[noreturn]] void daemon_listener(const std::string& port) {
    if (!tavrel::platform::enter_kill_on_close_job()) std::_Exit(3);
    Command command{.program = "/bin/sh",
                    .args = {"-c", "setsid \"$1\" -c \"$2\" 127.0.0.1 \"$3\" &", "sh", "/usr/bin/python3",
                             kListenScript, port},
                    .stdin_mode = tavrel::platform::StdioMode::null_device,
                    .stdout_mode = tavrel::platform::StdioMode::pipe};
    auto child = spawn(command);
    if (!child) std::_Exit(4);
    auto out = child->take_stdout();
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos) {
        const auto got = out->read(std::span<char>(&c, 1));
        if (got.interrupted) continue;
        if (got.bytes == 0) std::_Exit(5);
        said += c;
    }
    (void)child->wait();
    const long listener = std::atol(said.c_str() + said.find(' ') + 1);
    tavrel::platform::ProcStat st;
    if (!tavrel::platform::read_proc_stat(static_cast<pid_t>(listener), st)) std::_Exit(6);
    const auto number = static_cast<std::uint16_t>(std::atoi(port.c_str()));
    auto by_root = tavrel::platform::loopback_port_holder(number, child->tree_root());
    auto by_child = tavrel::platform::loopback_port_holder(number, child->pid());
    if (!by_root || !by_child) std::_Exit(7);
    std::printf("%ld %ld %lld %lld %d %d\n", listener, static_cast<long>(st.ppid),
                static_cast<long long>(child->tree_root()), static_cast<long long>(child->pid()),
                static_cast<int>(by_root.value()), static_cast<int>(by_child.value()));
    std::fflush(stdout);
    ::kill(static_cast<pid_t>(listener), SIGKILL);
    tavrel::platform::exit_process(0);
}

}  // namespace

void run_if_asked(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "--helper=", 9) != 0) return;
    const std::string name = argv[1] + 9;
    if (name == "echo-env") {
        // Prints the named variables, "-" for absent ones, and the working folder.
        for (int i = 2; i < argc; ++i) {
            const char* v = std::getenv(argv[i]);
            std::printf("%s=%s\n", argv[i], v ? v : "-");
        }
        char cwd[4096];
        std::printf("cwd=%s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
        std::fprintf(stderr, "to stderr\n");
        std::exit(0);
    }
    if (name == "queue-then-end") {
        // `argv[3]` lines for standard output, then the end `argv[2]`.
        tavrel::platform::prepare_std_streams();
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            if (!tavrel::platform::write_std_stream_now(tavrel::platform::StdStream::output,
                                                        "line " + std::to_string(i) + "\n"))
                std::_Exit(3);
        }
        if (std::strcmp(argv[2], "exit_process") == 0) tavrel::platform::exit_process(0);
        if (std::strcmp(argv[2], "fail_fast") == 0) tavrel::platform::fail_fast();
        std::_Exit(4);
    }
    if (name == "exit-code") std::exit(std::atoi(argv[2]));
    if (name == "read-stdin") {
        char c;
        std::exit(::read(0, &c, 1) == 0 ? 0 : 1);
    }
    if (name == "reap") reap_child();
    if (name == "exit-race") exit_race();
    if (name == "job-spawn") job_spawn();
    if (name == "stopped-keeper") stopped_keeper(argv[2]);
    if (name == "orphan-line") orphan_line(std::atoi(argv[2]));
    if (name == "keeper-dies-first") keeper_dies_first(std::atoi(argv[2]));
    if (name == "job") job_child(argv[2], argc > 3 ? argv[3] : "");
    if (name == "foreign-exit") foreign_exit(argv[2]);
    if (name == "daemon-listener") daemon_listener(argv[2]);
    std::exit(99);
}

}  // namespace helper

int main(int argc, char** argv) {
    helper::run_if_asked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
