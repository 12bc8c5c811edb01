/*
 * Wraps Winsock TCP sockets behind the platform's TcpStream and TcpListener types, converting
 * between SocketAddress and the native sockaddr forms in both directions. Every socket comes from
 * new_socket, which starts Winsock on first use and makes it non-inheritable, and each type owns
 * its handle until close, move-assignment or destruction. A connect runs non-blocking under a
 * select time-out, then returns the stream to blocking mode, so the stream's later sends and
 * receives block. Failures come back as Error values built from the Winsock error code.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

// Builds an Error from an explicit Winsock code, for failures such as a refused connect or an
// unknown address family where WSAGetLastError is not the source.
Error os_error(int code) { return make_error(os_error_text(code)); }
Error last_error() { return os_error(WSAGetLastError()); }

// Winsock must be started once per process before the first socket.
int start_winsock() {
    // The lambda runs once, even with concurrent first callers, so a WSAStartup failure is cached
    // and every later socket creation reports the same code.
    static int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

// Returns the byte length the native call needs. An IPv6 address takes all 16 bytes of ip plus its
// scope; an IPv4 address takes only ip's first 4 bytes.
int to_native(const SocketAddress& a, sockaddr_storage& out) {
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

// Any family other than AF_INET6 or AF_INET becomes a WSAEAFNOSUPPORT error, not an empty address.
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
    return os_error(WSAEAFNOSUPPORT);
}

template <class GetName>
Result<SocketAddress> query_name(NativeSocket fd, GetName get) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    // len goes in as the storage size and comes back as the written length. Passing getsockname or
    // getpeername as `get` lets one body serve both local and peer lookups.
    if (get(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    return from_native(ss);
}

// A socket that child processes do not inherit.
Result<NativeSocket> new_socket(int family) {
    if (const int r = start_winsock(); r != 0) return os_error(r);
    const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED |
                                                                                 WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return last_error();
    return static_cast<NativeSocket>(s);
}

// Resets to kNoSocket even when already closed, so a second close, or a destructor after close,
// does nothing.
void close_socket(NativeSocket& fd) {
    if (fd != kNoSocket) closesocket(static_cast<SOCKET>(fd));
    fd = kNoSocket;
}

Result<void> set_blocking(NativeSocket fd, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    if (ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &mode) != 0) return last_error();
    return {};
}

bool is_loopback(const SocketAddress& a) {
    if (!a.v6) return a.ip[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (a.ip[i] != 0) return false;
    return a.ip[15] == 1;
}

// Windows repeats an unanswered SYN for about 2 s even on the loopback
// interface, where a refused port answers at once: without the repeats a
// refusal arrives well inside the connect limit. Systems without the option
// (older Windows, Wine) keep their own behaviour. Not in MinGW's headers.
void no_syn_retransmissions(SOCKET s) {
    struct InitialRto {
        USHORT rtt;
        UCHAR max_syn_retransmissions;
    };
    constexpr DWORD kSioTcpInitialRto = _WSAIOW(IOC_VENDOR, 17);
    InitialRto rto{static_cast<USHORT>(-1), static_cast<UCHAR>(-2)};
    DWORD returned = 0;
    (void)WSAIoctl(s, kSioTcpInitialRto, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

// The guard stops self-assignment from closing the socket it would keep; the source is left at
// kNoSocket, so its destructor closes nothing.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() { close_socket(fd_); }

Result<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    sockaddr_storage ss;
    const int len = to_native(address, ss);
    auto fd = new_socket(ss.ss_family);
    if (!fd) return make_error(fd.error());
    // Owning the socket from here means every early error return below closes it through the
    // destructor.
    TcpStream stream(*fd);
    const SOCKET s = static_cast<SOCKET>(stream.fd_);

    if (is_loopback(address)) no_syn_retransmissions(s);
    // A non-blocking connect, waited for with select against the time-out.
    if (auto r = set_blocking(stream.fd_, false); !r) return make_error(r.error());
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // A negative time-out becomes 0, so select just polls once. For 2500 ms, tv is {2 s,
        // 500000 µs}.
        const auto ms = timeout.count() < 0 ? 0 : timeout.count();
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        // Winsock ignores select's first argument. A failed non-blocking connect shows up in the
        // except set, not the write set.
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n < 0) return last_error();
        if (n == 0) return make_error(std::string(kConnectTimedOut));
        if (FD_ISSET(s, &failed)) {
            int err = 0;
            int err_len = sizeof err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &err_len) != 0) return last_error();
            // If SO_ERROR reads 0 although the except set fired, the failure is still reported, as
            // a refusal.
            return os_error(err != 0 ? err : WSAECONNREFUSED);
        }
    }
    if (auto r = set_blocking(stream.fd_, true); !r) return make_error(r.error());
    return stream;
}

Result<void> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
    // 0 would mean "wait forever"; the smallest real bound is 1 ms.
    const DWORD ms = timeout.count() <= 0 ? 1 : static_cast<DWORD>(timeout.count());
    if (setsockopt(static_cast<SOCKET>(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0)
        return last_error();
    return {};
}

Result<void> TcpStream::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // Each send is capped at 0x40000000 bytes so the length fits an int; a longer view goes
        // out over several calls, as do partial sends.
        const int chunk = bytes.size() > 0x40000000u ? 0x40000000 : static_cast<int>(bytes.size());
        const int n = ::send(static_cast<SOCKET>(fd_), bytes.data(), chunk, 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return last_error();
        }
        // A send that reports zero bytes would loop forever, so it ends the call as a reset
        // connection.
        if (n == 0) return os_error(WSAECONNRESET);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> TcpStream::receive(std::span<char> buffer) {
    // A buffer larger than 1 GiB is offered only its first 0x40000000 bytes per call. A return of
    // 0 means the peer closed the connection.
    const int size = buffer.size() > 0x40000000u ? 0x40000000 : static_cast<int>(buffer.size());
    for (;;) {
        const int n = ::recv(static_cast<SOCKET>(fd_), buffer.data(), size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (WSAGetLastError() == WSAEINTR) continue;
        return last_error();
    }
}

Result<SocketAddress> TcpStream::local_address() const { return query_name(fd_, ::getsockname); }
Result<SocketAddress> TcpStream::peer_address() const { return query_name(fd_, ::getpeername); }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() { close_socket(fd_); }

Result<TcpListener> TcpListener::bind(const SocketAddress& address, int backlog) {
    sockaddr_storage ss;
    const int len = to_native(address, ss);
    auto fd = new_socket(ss.ss_family);
    if (!fd) return make_error(fd.error());
    TcpListener listener(*fd);
    const SOCKET s = static_cast<SOCKET>(listener.fd_);
    // Exclusive use: without it Windows lets another program bind the same
    // port (SO_REUSEADDR there means taking it over) and steal connections.
    const BOOL one = TRUE;
    // The option must be set before bind; setting it afterwards would not cover the port already
    // taken.
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0)
        return last_error();
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
    if (::listen(s, backlog) != 0) return last_error();
    return listener;
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port, int backlog) {
    return bind(SocketAddress::loopback_v4(port), backlog);
}

Result<SocketAddress> TcpListener::local_address() const { return query_name(fd_, ::getsockname); }

Result<TcpStream> TcpListener::accept() {
    for (;;) {
        const SOCKET s = ::accept(static_cast<SOCKET>(fd_), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            // Accepted sockets do not get new_socket's no-inherit flag, so inheritance is cleared
            // here instead.
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            return TcpStream(static_cast<NativeSocket>(s));
        }
        if (WSAGetLastError() == WSAEINTR) continue;
        return last_error();
    }
}

}  // namespace tavrel::platform
