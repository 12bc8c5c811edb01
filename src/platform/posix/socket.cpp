/*
 * Wraps POSIX TCP sockets in two owners: TcpStream for a connected socket and TcpListener for a
 * listening one. SocketAddress values become sockaddr_in or sockaddr_in6 on the way in and are
 * read back on the way out. Each failure returns an error built from the errno of the failing
 * call. Every socket is opened close-on-exec, and blocking calls are retried when a signal
 * interrupts them.
 */
#include "platform/socket.h"

#include "platform/os_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::platform {
namespace {

Error os_error(int code) { return make_error(os_error_text(code)); }
Error last_error() { return os_error(errno); }

// Zeroes the whole storage first so unused fields such as the IPv6 flow label and IPv4 padding are
// zero; returns the length of the family's own struct, which bind and connect need in place of the
// storage size.
socklen_t to_native(const SocketAddress& a, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (a.v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&out);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(a.port);
        std::memcpy(&s->sin6_addr, a.ip.data(), 16);
        s->sin6_scope_id = a.scope_id;
        return sizeof(sockaddr_in6);
    }
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
}

// An IPv4 address fills only the first four bytes of ip and sets neither v6 nor scope_id; any
// other family gives EAFNOSUPPORT.
Result<SocketAddress> from_native(const sockaddr_storage& in) {
    SocketAddress a;
    if (in.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
        a.v6 = true;
        std::memcpy(a.ip.data(), &s->sin6_addr, 16);
        a.port = ntohs(s->sin6_port);
        a.scope_id = s->sin6_scope_id;
        return a;
    }
    if (in.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
        std::memcpy(a.ip.data(), &s->sin_addr, 4);
        a.port = ntohs(s->sin_port);
        return a;
    }
    return os_error(EAFNOSUPPORT);
}

// get is getsockname or getpeername, which share this signature.
template <class GetName>
Result<SocketAddress> query_name(int fd, GetName get) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    return from_native(ss);
}

// Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs. A negative
// time-out also ends in the 1 µs bound: -500 ms gives 0 s and -500000 µs before it.
timeval to_timeval(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // A zero timeval would mean "wait forever"; the smallest real bound is 1 µs.
    if (tv.tv_sec <= 0 && tv.tv_usec <= 0) {
        tv.tv_sec = 0;
        tv.tv_usec = 1;
    }
    return tv;
}

// Resets to -1 so a later close, or the destructor after an explicit close, does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Closes this stream's own socket before taking the other's, and leaves the other at -1 so its
// destructor closes nothing.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() { close_fd(fd_); }

Result<TcpStream> TcpStream::connect(const SocketAddress& address,
                                     std::chrono::milliseconds timeout) {
    sockaddr_storage ss;
    const socklen_t len = to_native(address, ss);
    TcpStream stream(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!stream.valid()) return last_error();

    // A blocking connect bounded by the send time-out: on Linux it gives up
    // with EINPROGRESS when that time has passed. This costs fewer system
    // calls per exchange than a non-blocking connect and a poll.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const timeval bound = to_timeval(timeout);
    if (::setsockopt(stream.fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) return last_error();
    if (::connect(stream.fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno == EINPROGRESS) return make_error(std::string(kConnectTimedOut));
        if (errno != EINTR) return last_error();
        // Interrupted: the handshake goes on by itself; wait for it against
        // the same deadline.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The deadline was fixed before connect, so the time already spent inside connect
            // counts against the poll.
            if (left.count() <= 0) return make_error(std::string(kConnectTimedOut));
            pollfd p{stream.fd_, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            if (n == 0) return make_error(std::string(kConnectTimedOut));
            break;
        }
        int err = 0;
        socklen_t err_len = sizeof err;
        // Writability only says the handshake ended; SO_ERROR tells whether it failed, for example
        // with ECONNREFUSED.
        if (::getsockopt(stream.fd_, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return last_error();
        if (err != 0) return os_error(err);
    }
    // Sends have no time-out of their own.
    const timeval none{};
    if (::setsockopt(stream.fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return last_error();
    return stream;
}

// A zero or negative time-out becomes 1 µs through to_timeval, never an unbounded wait; once it
// passes, recv fails and receive returns that error.
Result<void> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
    return {};
}

Result<void> TcpStream::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE that
        // would end the whole program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A send that moves no bytes is reported as a closed peer rather than looping for ever.
        if (n == 0) return os_error(EPIPE);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> TcpStream::receive(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // Zero means the peer has closed its side, or that buffer was empty.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return last_error();
    }
}

// Only the sending half closes: the peer reads end of stream while this side can still receive.
Result<void> TcpStream::shutdown_send() {
    if (::shutdown(fd_, SHUT_WR) != 0) return last_error();
    return {};
}

Result<SocketAddress> TcpStream::local_address() const { return query_name(fd_, ::getsockname); }
Result<SocketAddress> TcpStream::peer_address() const { return query_name(fd_, ::getpeername); }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() { close_fd(fd_); }

Result<TcpListener> TcpListener::bind(const SocketAddress& address, int backlog) {
    sockaddr_storage ss;
    const socklen_t len = to_native(address, ss);
    TcpListener listener(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return last_error();
    // Without SO_REUSEADDR a port whose last connections linger in TIME_WAIT
    // cannot be bound again for a minute, so the App Host's preferred port
    // would look busy right after a restart. Linux still refuses a port that
    // another socket listens on.
    const int one = 1;
    // An early return here destroys listener, whose destructor closes the socket.
    if (::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return last_error();
    if (::bind(listener.fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
    // backlog bounds how many connections the kernel queues before accept takes them.
    if (::listen(listener.fd_, backlog) != 0) return last_error();
    return listener;
}

// Port 0 lets the kernel pick a free port, which local_address then reports.
Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port, int backlog) {
    return bind(SocketAddress::loopback_v4(port), backlog);
}

Result<SocketAddress> TcpListener::local_address() const { return query_name(fd_, ::getsockname); }

Result<TcpStream> TcpListener::accept() {
    for (;;) {
        // The peer address is not asked for here; peer_address on the returned stream gives it.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return TcpStream(fd);
        if (errno == EINTR) continue;
        return last_error();
    }
}

}  // namespace tavrel::platform
