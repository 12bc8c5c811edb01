/*
 * Provides non-blocking Unix-domain stream sockets. LocalStream connects, sends and receives, and
 * its waiting forms poll until a Deadline. LocalListener binds a path, limits it to its owner and
 * accepts connections. wait_local_readable polls one listener and any number of streams at once.
 * Each object owns its descriptor and closes it when destroyed or assigned over.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/display_path.h"
#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

Error last_error() { return make_error(last_os_error_text()); }

// Resets the handle after closing, so a later close() or the destructor never closes the same
// number twice.
void close_fd(LocalHandle& fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = kNoLocalHandle;
}

int fd_of(LocalHandle handle) { return static_cast<int>(handle); }

// A path as long as sun_path is refused, so copying its size plus the null always fits.
Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return make_error("the socket path \"" + display_path(path) + "\" is too long");
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// Waits until `fd` can do what `events` asks or the deadline passes; false
// when it passed.
Result<bool> wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked before each poll, so a deadline already past gives false at once, and a retry
        // after EINTR works out the time left again.
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        // Rounded up: a wait of less than a millisecond is not a busy loop.
        const int n = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // Zero means the poll timed out; the loop then finds the deadline passed, or polls again
        // when the 60 s cap cut the wait short.
        if (n > 0) return true;
    }
}

}  // namespace

// Self-assignment is skipped, since closing first would close the very descriptor being taken.
LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kNoLocalHandle);
    }
    return *this;
}

LocalStream::~LocalStream() { close(); }

void LocalStream::close() { close_fd(handle_); }

Result<LocalStream> LocalStream::connect(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return make_error(address.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return last_error();
    // The stream owns fd from here, so every return below closes it when the stream is not handed
    // back.
    LocalStream stream(fd);
    for (;;) {
        // Only EINTR is retried; any other failure, EAGAIN included, is returned as an error.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0) return stream;
        if (errno != EINTR) return last_error();
    }
}

Result<void> LocalStream::send_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, and
        // MSG_DONTWAIT leaves the waiting to poll under the deadline.
        const ssize_t n = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // A partial send keeps the rest, so 10 of 25 bytes leave 15 to go.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return last_error();
        auto writable = wait_for(fd_of(handle_), POLLOUT, deadline);
        if (!writable) return make_error(writable.error());
        if (!*writable) return make_error(std::string(kLocalSocketTimedOut));
    }
    return {};
}

// Tries before waiting, so data already there is returned even past the deadline; a count of 0
// means the peer closed.
Result<std::size_t> LocalStream::receive(std::span<char> buffer, Deadline deadline) {
    for (;;) {
        auto got = receive_now(buffer);
        if (!got) return make_error(got.error());
        if (*got) return **got;
        auto readable = wait_for(fd_of(handle_), POLLIN, deadline);
        if (!readable) return make_error(readable.error());
        if (!*readable) return make_error(std::string(kLocalSocketTimedOut));
    }
}

// An empty optional means nothing to read now, while 0 means end of stream or an empty buffer.
Result<std::optional<std::size_t>> LocalStream::receive_now(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd_of(handle_), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<std::size_t>();
        return last_error();
    }
}

// Stops at the first error or the first send that would block, and does not say how much went out.
void LocalStream::send_now(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Kept behind a pointer, so a moved-from listener has no state and valid() is false for it.
struct LocalListener::State {
    LocalHandle fd = kNoLocalHandle;
    ~State() { close_fd(fd); }
};

LocalListener::LocalListener() = default;
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

bool LocalListener::valid() const { return state_ && state_->fd != kNoLocalHandle; }

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path, int backlog) {
    auto address = address_of(path);
    if (!address) return make_error(address.error());
    struct stat st {};
    // Only a socket left at the path is removed before bind, which fails on an existing name; any
    // other kind of file is refused, not deleted.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return make_error("\"" + display_path(path) + "\" is not a socket");
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    }
    LocalListener listener;
    // The state exists before the socket, so each early return below closes fd through its
    // destructor.
    listener.state_ = std::make_unique<State>();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return last_error();
    listener.state_->fd = fd;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) return last_error();
    // Before the listen, so that nobody else ever reaches it.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
        // The text is taken before unlink, which could change errno.
        const std::string why = last_os_error_text();
        ::unlink(path.c_str());
        return make_error(why);
    }
    return listener;
}

Result<std::optional<LocalStream>> LocalListener::accept_now() {
    // A default or moved-from listener reports EBADF.
    if (!valid()) return make_error(os_error_text(EBADF));
    for (;;) {
        const int fd = ::accept4(fd_of(state_->fd), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return std::optional<LocalStream>(LocalStream(fd));
        // ECONNABORTED is a queued connection that went away, so the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN) return std::optional<LocalStream>();
        return last_error();
    }
}

Result<LocalReadiness> wait_local_readable(LocalListener& listener, std::span<LocalStream* const> streams,
                                           std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> fds;
    // A listener without a descriptor gets -1, which poll passes over, so fds[0] always belongs to
    // the listener and stream i is at i + 1.
    fds.push_back({listener.valid() ? fd_of(listener.state_->fd) : -1, POLLIN, 0});
    for (const LocalStream* stream : streams) fds.push_back({fd_of(stream->native_handle()), POLLIN, 0});
    int wait_ms = -1;
    // With no timeout the wait has no end (-1); a given one is clamped to 0 to 60,000 ms, so a
    // longer wait returns early with nothing ready.
    if (timeout) wait_ms = static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 60'000));
    LocalReadiness ready;
    ready.streams.assign(streams.size(), false);
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
        // An interrupted poll reports nothing ready instead of failing.
        if (errno == EINTR) return ready;
        return last_error();
    }
    // Hang-up and error count as ready, so the owner reads and sees the end or the failure.
    const auto is_ready = [](const pollfd& entry) { return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
    ready.listener = is_ready(fds[0]);
    for (std::size_t i = 0; i < streams.size(); ++i) ready.streams[i] = is_ready(fds[i + 1]);
    return ready;
}

}  // namespace tavrel::platform
