/*
 * Starts helper programs that each keep a set number of idle loopback connections open, and runs
 * the helper side inside those programs. The constructor spawns copies of the binary, giving each
 * one a pipe for its standard output. run_connection_flood then runs in each copy and reopens
 * every connection the server closes. It prints running totals, which a reader thread per child
 * parses into an atomic. replaced() and wait_replaced() add up those atomics, and the destructor
 * kills each child first, then reaps it and joins its reader.
 */
#include "support/connection_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

// Passed to posix_spawn so each helper gets this process's environment.
extern char** environ;

namespace tavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// A connection started without waiting for it; -1 when the system refused
// one for now (no descriptor, no port), to be tried again.
int start_connection(const sockaddr_in& address) {
    // Non-blocking, so connect returns at once with EINPROGRESS instead of waiting for the
    // handshake.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the running total, not the count since the last line, so a dropped line loses nothing.
void report(std::uint64_t replaced) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "replaced %llu\n", static_cast<unsigned long long>(replaced));
    // Standard output is non-blocking: a line nobody reads is dropped
    // rather than stopping the flood.
    (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
}

}  // namespace

int run_connection_flood(int argc, char** argv) {
    // argv holds only the words after the switch: port, count and parent pid, in that order.
    if (argc < 3) return 2;
    const int port = std::atoi(argv[0]);
    const int count = std::atoi(argv[1]);
    const pid_t parent = static_cast<pid_t>(std::atol(argv[2]));
    if (port <= 0 || port > 65535 || count <= 0) return 2;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 0;
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    rlimit files{};
    // Keeps 64 descriptors spare beyond the connections, capped at the hard limit. For example,
    // count 1000 with a soft limit of 1024 raises it to 1064.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < rlim_t(count) + 64) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(count) + 64);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Told about each connection the moment the server closes it (or its
    // connect fails), without looking at the others.
    const int events = ::epoll_create1(EPOLL_CLOEXEC);
    if (events < 0) return 1;
    int waiting_for_descriptors = 0;
    // A connection that cannot be started or watched is only counted, and it is tried again after
    // the next wait.
    const auto open_one = [&] {
        const int fd = start_connection(address);
        // EPOLLRDHUP reports the server's close. A failed connect shows as an error or hang-up,
        // which epoll reports without being asked. Data from the server would also count as a
        // close.
        epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = fd}};
        if (fd < 0 || ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &event) != 0) {
            if (fd >= 0) ::close(fd);
            ++waiting_for_descriptors;
        }
    };
    for (int i = 0; i < count; ++i) open_one();
    std::vector<epoll_event> ready(256);
    std::uint64_t replaced = 0;
    std::uint64_t reported = 0;
    auto last_report = Clock::now();
    for (;;) {
        // The 20 ms timeout lets retries, the parent check and reporting run even when nothing
        // closes.
        const int n = ::epoll_wait(events, ready.data(), static_cast<int>(ready.size()), 20);
        // On EINTR n is -1, so the loop below is skipped and the round goes on.
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; ++i) {
            ::close(ready[static_cast<std::size_t>(i)].data.fd);
            ++replaced;
            open_one();
        }
        // The counter is reset before the retries run, so failures during this round wait for the
        // next round instead of making this loop longer.
        for (int retries = std::exchange(waiting_for_descriptors, 0); retries > 0; --retries) open_one();
        if (::getppid() != parent) return 0;
        const auto now = Clock::now();
        // Writes at most one line per 20 ms, and only when the total has moved.
        if (replaced != reported && now - last_report >= std::chrono::milliseconds(20)) {
            report(replaced);
            reported = replaced;
            last_report = now;
        }
    }
}

// A pipe or spawn failure stops the loop, leaving the programs started so far; started() is false
// only when none started.
ConnectionFlood::ConnectionFlood(const std::filesystem::path& self, std::uint16_t port, int programs,
                                 int connections) {
    for (int i = 0; i < programs; ++i) {
        int pipe_fds[2];
        // Both ends are close-on-exec, so only the dup2 copy survives in the child.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        std::vector<std::string> words = {self.string(), std::string(kConnectionFloodSwitch), std::to_string(port),
                                          std::to_string(connections), std::to_string(::getpid())};
        std::vector<char*> args;
        for (auto& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (failed != 0) {
            ::close(pipe_fds[0]);
            break;
        }
        auto child = std::make_unique<Child>();
        child->pid = pid;
        child->output = pipe_fds[0];
        // The thread keeps a raw pointer to the Child. The unique_ptr keeps that address fixed
        // while children_ grows.
        child->reader = std::thread([c = child.get()] {
            std::string pending;
            char buffer[512];
            for (;;) {
                const ssize_t n = ::read(c->output, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(n));
                // Only whole lines are parsed; a partial line waits in pending for more bytes. The
                // 9 skips "replaced ".
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    if (pending.starts_with("replaced "))
                        c->replaced.store(std::strtoull(pending.c_str() + 9, nullptr, 10));
                }
            }
        });
        children_.push_back(std::move(child));
    }
}

ConnectionFlood::~ConnectionFlood() {
    // Every child is killed before any is waited for, so they end together.
    for (auto& child : children_) ::kill(child->pid, SIGKILL);
    for (auto& child : children_) {
        while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // The join follows the reap: the child's death closes the pipe, and the reader's read then
        // returns 0.
        child->reader.join();
        ::close(child->output);
    }
}

std::uint64_t ConnectionFlood::replaced() const {
    std::uint64_t sum = 0;
    for (const auto& child : children_) sum += child->replaced.load();
    return sum;
}

// Polls the summed totals every 5 ms and checks the deadline only while the count is short.
bool ConnectionFlood::wait_replaced(std::uint64_t count, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (replaced() < count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tavrel::test
