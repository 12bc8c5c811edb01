#include "child.h"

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

std::string self_path() {
    char buffer[4096];
    const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool wait_for_file(const std::string& path, const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::access(path.c_str(), F_OK) == 0 && read_text(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Child::Child(const ChildOptions& options) {
    int fds[2] = {-1, -1};
    if (options.capture_output && ::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string program = options.program.empty() ? self_path() : options.program;
    std::vector<std::string> args{program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        if (options.capture_output) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
        for (const auto& [name, value] : options.set_env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (options.capture_output) {
        ::close(fds[1]);
        out_fd_ = fds[0];
        ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    }
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

void Child::drain() {
    if (out_fd_ < 0) return;
    char buffer[4096];
    while (true) {
        const auto n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        output_.append(buffer, std::size_t(n));
    }
}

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

bool Child::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

void Child::signal(int number) {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

}  // namespace tavrel::test
