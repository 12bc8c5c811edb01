/*
 * Adds readiness waiting and non-blocking accept and receive on top of the socket types, for
 * callers that serve many sockets from one thread. wait_readable marks which slots WSAPoll reports
 * ready. After set_nonblocking on a listener, accept_now reports would_block instead of waiting;
 * receive_now polls a stream with a zero wait before reading, so it never blocks.
 */
#include "platform/socket_wait.h"

#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

Error last_error() { return make_error(os_error_text(WSAGetLastError())); }

}  // namespace

Result<void> wait_readable(std::span<WaitSlot> slots, std::optional<std::chrono::milliseconds> timeout) {
    INT wait_ms = -1;
    // No time-out means -1, an unbounded wait. Otherwise the value is clamped to 0..INT_MAX: -5
    // becomes 0, and 5000000000 becomes INT_MAX.
    if (timeout) wait_ms = static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INT_MAX));
    // Cleared first, so an error or interrupted return leaves no slot marked ready.
    for (auto& slot : slots) slot.ready = false;
    if (slots.empty()) {
        // WSAPoll refuses an empty set; a plain wait is what poll would do.
        if (wait_ms < 0) return make_error(os_error_text(WSAEINVAL));
        Sleep(static_cast<DWORD>(wait_ms));
        return {};
    }
    std::vector<WSAPOLLFD> fds(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
        fds[i] = WSAPOLLFD{static_cast<SOCKET>(slots[i].handle), POLLRDNORM, 0};
    const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait_ms);
    if (n == SOCKET_ERROR) {
        // An interruption counts as a normal return with nothing ready; the caller just waits
        // again.
        if (WSAGetLastError() == WSAEINTR) return {};
        return last_error();
    }
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i].ready = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return {};
}

Result<void> set_nonblocking(TcpListener& listener) {
    u_long mode = 1;
    if (ioctlsocket(static_cast<SOCKET>(listener.native_handle()), FIONBIO, &mode) != 0) return last_error();
    return {};
}

AcceptAttempt accept_now(TcpListener& listener) {
    for (;;) {
        const SOCKET s = ::accept(static_cast<SOCKET>(listener.native_handle()), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            // Wrapped at once, so the early return below still closes the accepted socket.
            TcpStream stream(static_cast<NativeSocket>(s));
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            // An accepted socket inherits the listener's non-blocking mode;
            // the new connection blocks as usual.
            u_long mode = 0;
            if (ioctlsocket(s, FIONBIO, &mode) != 0) return AcceptAttempt{.failure = AcceptFailure::other};
            return AcceptAttempt{.stream = std::move(stream)};
        }
        switch (WSAGetLastError()) {
            case WSAEINTR:
                continue;
            case WSAEWOULDBLOCK:
                return AcceptAttempt{.failure = AcceptFailure::would_block};
            // Both codes mean the process ran short of sockets or buffers; they are reported apart
            // from other failures.
            case WSAEMFILE:
            case WSAENOBUFS:
                return AcceptAttempt{.failure = AcceptFailure::out_of_handles};
            default:
                return AcceptAttempt{.failure = AcceptFailure::other};
        }
    }
}

Result<std::optional<std::size_t>> receive_now(TcpStream& stream, std::span<char> buffer) {
    const SOCKET s = static_cast<SOCKET>(stream.native_handle());
    // Winsock has no per-call "do not wait": a zero wait first, and the
    // receive only when it will not block (this thread alone reads).
    WSAPOLLFD fd{s, POLLRDNORM, 0};
    for (;;) {
        const int ready = WSAPoll(&fd, 1, 0);
        if (ready == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return last_error();
        }
        // An empty optional means nothing to read yet; a value of 0 means the peer closed.
        if (ready == 0) return std::optional<std::size_t>();
        const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        const int n = ::recv(s, buffer.data(), want, 0);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (WSAGetLastError() == WSAEINTR) continue;
        // Data reported by the poll can still be gone when recv runs; that case also reads as
        // nothing to read yet.
        if (WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<std::size_t>();
        return last_error();
    }
}

}  // namespace tavrel::platform
