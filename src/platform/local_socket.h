#pragma once
// Local stream sockets named by a path in the file system: the channel of the
// single-instance guard. Nothing here waits without a deadline. Errors are
// the system's message followed by " (os error N)", except the fixed texts
// named below.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "platform/socket.h"

namespace tavrel::platform {

// The error text of a send or receive whose deadline passed first.
inline constexpr std::string_view kLocalSocketTimedOut = "timed out";

using Deadline = std::chrono::steady_clock::time_point;

// One connected local socket. Move-only; closed on destruction.
class LocalStream {
public:
    LocalStream() = default;
    explicit LocalStream(NativeSocket fd) : fd_(fd) {}
    LocalStream(LocalStream&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
    LocalStream& operator=(LocalStream&& other) noexcept;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;
    ~LocalStream();

    // Connects without waiting: a listener whose queue is full refuses as
    // one that is not there does.
    static Result<LocalStream> connect(const std::filesystem::path& path);

    // Sends every byte before `deadline`.
    Result<void> send_all(std::string_view bytes, Deadline deadline);
    // Waits until bytes come, the peer ends (0) or `deadline` passes.
    Result<std::size_t> receive(std::span<char> buffer, Deadline deadline);
    // Never waits: the bytes read (0 when the peer has ended), nothing when
    // none is there yet.
    Result<std::optional<std::size_t>> receive_now(std::span<char> buffer);
    // Sends what fits at once; never waits.
    void send_now(std::string_view bytes);

    bool valid() const { return fd_ != kNoSocket; }
    void close();
    NativeSocket native_handle() const { return fd_; }

private:
    NativeSocket fd_ = kNoSocket;
};

// A listening local socket. Move-only; closed on destruction (the name in
// the file system stays).
class LocalListener {
public:
    LocalListener() = default;
    explicit LocalListener(NativeSocket fd) : fd_(fd) {}
    LocalListener(LocalListener&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
    LocalListener& operator=(LocalListener&& other) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // Listens at `path`, which only this user may connect to. A socket left
    // at the path (by a copy that died) is replaced; any other kind of file
    // there is an error.
    static Result<LocalListener> listen(const std::filesystem::path& path, int backlog);

    // Takes one waiting connection without waiting: nothing when none
    // waits. The connection itself does not wait either (send_now,
    // receive_now).
    Result<std::optional<LocalStream>> accept_now();

    bool valid() const { return fd_ != kNoSocket; }
    NativeSocket native_handle() const { return fd_; }

private:
    NativeSocket fd_ = kNoSocket;
};

}  // namespace tavrel::platform
