/*
 * Waits on and serves sockets without blocking the caller for longer than it asked. wait_readable
 * polls a set of slots and marks each one the next read will not stall on. accept_now needs a
 * listener that set_nonblocking has already switched, and then reports each failure as a kind.
 * receive_now makes one receive that never waits.
 */
#include "platform/socket_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/os_error.h"

namespace tavrel::platform {

Result<void> wait_readable(std::span<WaitSlot> slots, std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> fds(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        fds[i] = pollfd{.fd = slots[i].handle, .events = POLLIN, .revents = 0};
        // Each flag is cleared before the poll, so an interrupted or failed poll leaves every slot
        // not ready.
        slots[i].ready = false;
    }
    int wait_ms = -1;
    // No timeout gives -1, which waits forever; a negative timeout is clamped to 0, which returns
    // at once (-5 ms becomes 0).
    if (timeout) wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout->count()));
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
        // A signal counts as an empty wait: success, with no slot ready.
        if (errno == EINTR) return {};
        return make_error(last_os_error_text());
    }
    // Hang-up, error and invalid-descriptor events count as ready, so the next read meets the end
    // or the error instead of the caller waiting again.
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i].ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return {};
}

Result<void> set_nonblocking(TcpListener& listener) {
    const int fd = listener.native_handle();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return make_error(last_os_error_text());
    return {};
}

AcceptAttempt accept_now(TcpListener& listener) {
    for (;;) {
        // The new connection blocks as usual; only the listener does not.
        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return AcceptAttempt{.stream = TcpStream(fd)};
        switch (errno) {
            case EINTR:
                continue;
            // Only reachable because set_nonblocking switched the listener; otherwise accept4
            // would wait here.
            case EAGAIN:
                return AcceptAttempt{.failure = AcceptFailure::would_block};
            // Running out of descriptors or memory is kept apart from other failures.
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                return AcceptAttempt{.failure = AcceptFailure::out_of_handles};
            default:
                return AcceptAttempt{.failure = AcceptFailure::other};
        }
    }
}



Result<std::optional<std::size_t>> receive_now(TcpStream& stream, std::span<char> buffer) {
    for (;;) {
        // The per-call flag keeps this receive from waiting without changing the socket's own
        // mode.
        const ssize_t n = ::recv(stream.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        // 0 means the peer closed its side; an empty optional below means nothing has arrived yet.
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<std::size_t>();
        return make_error(last_os_error_text());
    }
}

}  // namespace tavrel::platform
