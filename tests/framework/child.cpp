/*
 * Starts programs for tests and watches them: Child builds arguments and environment, forks and
 * runs the program, by default the test binary itself, with standard output and error optionally
 * joined in one non-blocking pipe. wait_for polls the process and drains that pipe into output_
 * until the process ends or a deadline passes, then keeps the status. The destructor kills and
 * reaps a process whose status was never seen. The free helpers read a file whole and poll a file
 * until it holds a given text.
 */
#include "child.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::test {

// readlink writes no terminating zero, so the length it returns builds the string; a failure gives
// an empty string.
std::string self_path() {
    char buffer[4096];
    const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// A missing file reads as an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks every 50 ms; a zero limit returns false without looking at the file.
bool wait_for_file(const std::string& path, const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::access(path.c_str(), F_OK) == 0 && read_text(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

namespace {

// The environment the child gets, made before the fork: a thread of the test
// may hold the allocator's lock at that moment, so the child must not allocate.
std::vector<std::string> child_environment(const ChildOptions& options) {
    // An inherited variable is dropped when unset or when set_env gives it anew; the new values
    // follow at the end. An entry without '=' is named by its whole text.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        const auto named = [&](const std::string& other) { return other == name; };
        const bool unset = std::any_of(options.unset_env.begin(), options.unset_env.end(), named);
        const bool replaced = std::any_of(options.set_env.begin(), options.set_env.end(),
                                          [&](const auto& pair) { return pair.first == name; });
        if (!unset && !replaced) entries.push_back(text);
    }
    for (const auto& [name, value] : options.set_env) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers point into texts and stay valid only while texts lives unchanged; the final null
// ends the list as execve needs.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Child::Child(const ChildOptions& options) {
    int fds[2] = {-1, -1};
    // If the pipe cannot be made no process starts; O_CLOEXEC shuts the pipe's own ends at exec,
    // while the dup2 copies on 1 and 2 stay open.
    if (options.capture_output && ::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string program = options.program.empty() ? self_path() : options.program;
    std::vector<std::string> args{program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> environment = child_environment(options);
    const auto argv = pointers_to(args);
    const auto envp = pointers_to(environment);
    // Everything the child needs is built above, so after fork it only calls dup2, chdir, execve
    // and _exit.
    pid_ = ::fork();
    if (pid_ == 0) {
        if (options.capture_output) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
        }
        // Distinct codes, 126 for a failed chdir and 127 for a failed exec, let wait_for's caller
        // tell them apart.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Closing the parent's write end lets read see end of file once the writers close theirs;
    // non-blocking reads let drain stop when the pipe is empty.
    if (options.capture_output) {
        ::close(fds[1]);
        out_fd_ = fds[0];
        ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    }
}

// SIGKILL then a blocking waitpid leaves no zombie behind a process that was never waited for.
Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads until read returns 0 at end of file or -1 when the non-blocking pipe is empty.
void Child::drain() {
    if (out_fd_ < 0) return;
    char buffer[4096];
    while (true) {
        const auto n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        output_.append(buffer, std::size_t(n));
    }
}

// Draining on each 20 ms turn keeps a child that writes more than the pipe holds from stalling.
// The status is the exit code, or 128 plus the signal: SIGKILL, 9, gives 137. A known status
// returns at once.
std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        drain();
        int status = 0;
        const int done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain();
    return status_;
}

// A zero limit makes one poll.
bool Child::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

// Once the status is known the pid is reaped and may name another process, so no signal is sent.
void Child::signal(int number) {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

}  // namespace tavrel::test
