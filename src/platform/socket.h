#pragma once
// Plain TCP sockets: numeric socket addresses, a connection with a connect
// time-out and a receive time-out, and a listener with a backlog. Errors are
// the system's message followed by " (os error N)", except the fixed texts
// named below.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace tavrel::platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// An IPv4 or IPv6 address with a port. IPv4 uses the first four bytes.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 only

    static SocketAddress loopback_v4(std::uint16_t port);
    // "127.0.0.1:80" or "[::1]:80".
    std::string text() const;
    bool operator==(const SocketAddress&) const = default;
};

// The error text of every refused address.
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

// Parses "a.b.c.d:port" or "[ipv6]:port" (an optional numeric "%scope" inside
// the brackets). Host names and a missing port are refused with
// kInvalidSocketAddress.
Result<SocketAddress> parse_socket_address(std::string_view text);

// The error text of a connect that did not finish within its time-out.
inline constexpr std::string_view kConnectTimedOut = "connection timed out";

// One connected TCP socket. Move-only; closed on destruction.
class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(NativeSocket fd) : fd_(fd) {}
    TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    // Connects, giving up after `timeout` with kConnectTimedOut.
    static Result<TcpStream> connect(const SocketAddress& address,
                                     std::chrono::milliseconds timeout);

    // Bounds every single receive; a receive that waits longer fails.
    Result<void> set_receive_timeout(std::chrono::milliseconds timeout);
    // Sends every byte, repeating partial and interrupted sends.
    Result<void> send_all(std::string_view bytes);
    // One receive: the number of bytes read, 0 when the peer has closed its
    // side. Interrupted receives are repeated.
    Result<std::size_t> receive(std::span<char> buffer);
    // Tells the peer that nothing more will be sent; receiving goes on.
    Result<void> shutdown_send();

    Result<SocketAddress> local_address() const;
    Result<SocketAddress> peer_address() const;

    bool valid() const { return fd_ != kNoSocket; }
    void close();
    NativeSocket native_handle() const { return fd_; }

private:
    NativeSocket fd_ = kNoSocket;
};

// A listening TCP socket. Move-only; closed on destruction.
class TcpListener {
public:
    TcpListener() = default;
    explicit TcpListener(NativeSocket fd) : fd_(fd) {}
    TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // Binds and listens. Port 0 lets the system choose. A port that another
    // socket listens on is refused; one with connections in TIME_WAIT is not.
    static Result<TcpListener> bind(const SocketAddress& address, int backlog);
    // Binds 127.0.0.1 at `port`.
    static Result<TcpListener> bind_loopback(std::uint16_t port, int backlog);

    Result<SocketAddress> local_address() const;
    // Waits for one connection. Interrupted waits are repeated.
    Result<TcpStream> accept();

    bool valid() const { return fd_ != kNoSocket; }
    void close();
    NativeSocket native_handle() const { return fd_; }

private:
    NativeSocket fd_ = kNoSocket;
};

}  // namespace tavrel::platform
