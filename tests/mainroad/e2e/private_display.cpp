/*
 * Starts a private Xvfb server as a child process and learns its display number from what the
 * server prints. A test can then end, stop or continue the server with signals, and ask xdotool
 * whether a window is on it. DisplayProxy puts the display on a loopback TCP port: a listening
 * thread accepts each connection and opens a matching connection to the display's Unix socket. One
 * pump thread per pair copies bytes both ways until stall() freezes every pump. signal_pending
 * reads a process's pending-signal masks from /proc.
 */
#include "private_display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "../helpers.h"
#include "platform/child_output.h"

namespace tavrel::test {

using namespace std::chrono_literals;

PrivateDisplay::PrivateDisplay() {
    platform::Command command;
    command.program = "/usr/bin/Xvfb";
    // The server writes its display number on standard output once it
    // takes connections.
    command.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::null_device;
    auto child = platform::spawn(command);
    if (!child.ok()) return;
    pid_ = child->pid();
    // The reader is shared with the detached thread below, which can outlive this constructor.
    auto out = std::make_shared<platform::PipeReader>(*child->take_stdout());
    server_.emplace(std::move(child.value()));
    // Read on a thread of its own: a server that never says its number must
    // not hold the test.
    auto said = std::make_shared<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Reads until the first newline, then publishes the text. said and done are shared pointers,
    // so they stay valid for the thread even after the constructor has given up.
    std::thread([out, said, done] {
        char buffer[64];
        std::string text;
        for (;;) {
            auto got = out->read(std::span<char>(buffer));
            if (got.interrupted) continue;
            if (got.error != 0 || got.bytes == 0) break;
            text.append(buffer, got.bytes);
            if (text.find('\n') != std::string::npos) break;
        }
        *said = text;
        done->store(true);
        // The pipe stays open with the thread's copy until the server ends.
        for (;;) {
            auto got = out->read(std::span<char>(buffer));
            if (!got.interrupted && (got.error != 0 || got.bytes == 0)) break;
        }
    }).detach();
    // After 60 s without an answer, number_ stays -1 and ready() is false; the spawned server is
    // still ended by the destructor.
    if (!eventually(60s, [&] { return done->load(); })) return;
    const std::string text = *said;
    // Only digits and newlines are accepted; stoi then stops at the newline, so 99 followed by a
    // newline gives 99.
    if (text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos) return;
    number_ = std::stoi(text);
}

PrivateDisplay::~PrivateDisplay() {
    // server_ is empty only when spawning failed, so there is nothing to end.
    if (!server_) return;
    ::kill(static_cast<pid_t>(pid_), SIGCONT);
    (void)server_->kill();
    (void)server_->wait();
}

bool PrivateDisplay::shows_window(std::int64_t pid, std::string_view title) const {
    platform::Command command;
    command.program = "/usr/bin/xdotool";
    // The title is anchored at both ends, so only a window whose whole name matches is found;
    // --onlyvisible skips windows that are not shown.
    command.args = {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^" + std::string(title) + "$"};
    command.set_env("DISPLAY", name());
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::null_device;
    auto child = platform::spawn(command);
    if (!child.ok()) return false;
    auto output = platform::collect_child_output(*child, {.max_bytes = 1 << 20, .time_limit = 60s});
    // Any output counts as a found window. A failed run, a run cut off at 60 s, or no output means
    // none.
    return output.ok() && !output->timed_out && !output->out.empty();
}

void PrivateDisplay::end() { ::kill(static_cast<pid_t>(pid_), SIGTERM); }
void PrivateDisplay::stop() { ::kill(static_cast<pid_t>(pid_), SIGSTOP); }
void PrivateDisplay::resume() { ::kill(static_cast<pid_t>(pid_), SIGCONT); }

DisplayProxy::DisplayProxy(const PrivateDisplay& display) : target_(display.socket_path()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Tries displays 100 to 999, that is ports 6100 to 6999, and keeps the first that binds and
    // listens. On TCP, display n means port 6000 + n, which is why name_ carries n alone.
    for (int n = 100; n < 1000; ++n) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
            listener_ = fd;
            name_ = "127.0.0.1:" + std::to_string(n);
            break;
        }
    }
    // When no port was free, the socket is closed and listener_ stays -1, so ready() is false and
    // no thread starts.
    if (listener_ < 0) {
        ::close(fd);
        return;
    }
    server_ = std::thread([this] { serve(); });
}

DisplayProxy::~DisplayProxy() {
    // Order matters here. The listener thread is joined first so no pump is added later. Sockets
    // are then shut to wake blocked pumps, the pumps are joined, and descriptors are closed only
    // once no pump can use them.
    stopping_.store(true);
    if (server_.joinable()) server_.join();
    {
        // A pump blocked in a write wakes when its sockets are shut.
        std::lock_guard guard(lock_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& pump : pumps_) pump.join();
    for (int fd : open_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

void DisplayProxy::serve() {
    // The 100 ms poll lets the loop notice stopping_ even when no connection arrives.
    while (!stopping_.load()) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Each client gets its own connection to the display's Unix socket; if that fails, the
        // client is closed at once.
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, target_.c_str(), sizeof address.sun_path - 1);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        ++connections_;
        std::lock_guard guard(lock_);
        open_.push_back(client);
        open_.push_back(server);
        pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
}

void DisplayProxy::pump(int client, int server) {
    char buffer[65536];
    // Polls of 20 ms let the pump notice stopping_ and stalled_ soon after they change.
    while (!stopping_.load()) {
        if (stalled_.load()) {
            // Held open, nothing passed on: the peers wait for ever.
            std::this_thread::sleep_for(20ms);
            continue;
        }
        pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(entries, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int from = entries[i].fd, to = i == 0 ? server : client;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            // An end or error on one side shuts writing on the other side and ends the pump, so
            // that pair carries nothing more in either direction.
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            // send may accept only part of the bytes, so the loop runs until all n are passed on;
            // any failed send ends the pump.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
        }
    }
}

bool signal_pending(std::int64_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // Signal n is bit n-1 of the masks: SIGTERM (15) is bit 14, that is 0x4000.
    const std::uint64_t bit = 1ULL << (signal - 1);
    std::uint64_t pending = 0;
    // SigPnd and ShdPnd hold the thread's own and the process's shared pending signals, as hex
    // masks after a 7-character label; a signal in either one counts. A process that is gone gives
    // no lines, and so false.
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
            pending |= std::stoull(line.substr(7), nullptr, 16);
    }
    return (pending & bit) != 0;
}

}  // namespace tavrel::test
