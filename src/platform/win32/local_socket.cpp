#include "platform/local_socket.h"

#include <winsock2.h>
#include <windows.h>

#include <afunix.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/display_path.h"
#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace tavrel::platform {
namespace {

Error last_error() { return make_error(os_error_text(WSAGetLastError())); }

// Winsock must be started once per process before the first socket.
int start_winsock() {
    static int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

void close_socket(NativeSocket& fd) {
    if (fd != kNoSocket) ::closesocket(static_cast<SOCKET>(fd));
    fd = kNoSocket;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string bytes = win32::narrow(path.native());
    if (bytes.size() >= sizeof address.sun_path)
        return make_error("the socket path \"" + display_path(path) + "\" is too long");
    std::memcpy(address.sun_path, bytes.c_str(), bytes.size() + 1);
    return address;
}

Result<NativeSocket> nonblocking_socket() {
    if (const int started = start_winsock(); started != 0) return make_error(os_error_text(started));
    const SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return last_error();
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        const Error error = last_error();
        ::closesocket(s);
        return error;
    }
    return static_cast<NativeSocket>(s);
}

Result<bool> wait_for(NativeSocket fd, SHORT events, Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    WSAPOLLFD entry{static_cast<SOCKET>(fd), events, 0};
    const int n = WSAPoll(&entry, 1, static_cast<INT>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (n == SOCKET_ERROR) return last_error();
    return true;  // ready, or a round of the wait is over: the caller tries again
}

}  // namespace

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

LocalStream::~LocalStream() { close(); }

void LocalStream::close() { close_socket(fd_); }

Result<LocalStream> LocalStream::connect(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return make_error(address.error());
    auto fd = nonblocking_socket();
    if (!fd) return make_error(fd.error());
    LocalStream stream(*fd);
    if (::connect(static_cast<SOCKET>(stream.fd_), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0)
        return last_error();
    return stream;
}

Result<void> LocalStream::send_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const int n = ::send(static_cast<SOCKET>(fd_), bytes.data(), chunk, 0);
        if (n != SOCKET_ERROR) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
        if (std::chrono::steady_clock::now() >= deadline) return make_error(std::string(kLocalSocketTimedOut));
        auto waited = wait_for(fd_, POLLWRNORM, deadline);
        if (!waited) return make_error(waited.error());
    }
    return {};
}

Result<std::size_t> LocalStream::receive(std::span<char> buffer, Deadline deadline) {
    for (;;) {
        auto got = receive_now(buffer);
        if (!got) return make_error(got.error());
        if (*got) return **got;
        if (std::chrono::steady_clock::now() >= deadline) return make_error(std::string(kLocalSocketTimedOut));
        auto waited = wait_for(fd_, POLLRDNORM, deadline);
        if (!waited) return make_error(waited.error());
    }
}

Result<std::optional<std::size_t>> LocalStream::receive_now(std::span<char> buffer) {
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
    const int n = ::recv(static_cast<SOCKET>(fd_), buffer.data(), size, 0);
    if (n != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<std::size_t>();
    return last_error();
}

void LocalStream::send_now(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ::send(static_cast<SOCKET>(fd_), bytes.data(), static_cast<int>(bytes.size()), 0);
        if (n == SOCKET_ERROR || n == 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        close_socket(fd_);
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

LocalListener::~LocalListener() { close_socket(fd_); }

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path, int backlog) {
    auto address = address_of(path);
    if (!address) return make_error(address.error());
    // A socket is a reparse point in the file system; anything else at the
    // path is left alone.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return make_error("\"" + display_path(path) + "\" is not a socket");
        if (!DeleteFileW(path.c_str())) return make_error(last_os_error_text());
    }
    auto fd = nonblocking_socket();
    if (!fd) return make_error(fd.error());
    LocalListener listener(*fd);
    // The folder is the user's alone, and so is what is made in it.
    if (::bind(static_cast<SOCKET>(listener.fd_), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(static_cast<SOCKET>(listener.fd_), backlog) != 0)
        return last_error();
    return listener;
}

Result<std::optional<LocalStream>> LocalListener::accept_now() {
    const SOCKET s = ::accept(static_cast<SOCKET>(fd_), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<LocalStream>();
        return last_error();
    }
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return std::optional<LocalStream>(LocalStream(static_cast<NativeSocket>(s)));
}

}  // namespace tavrel::platform
