#pragma once
// Local connections named by a path, between processes of one machine: the
// channel of the single-instance guard. A Unix-domain socket at the path on
// POSIX, a named pipe named after the path on Windows. Nothing here waits
// without a deadline. Errors are the system's message followed by
// " (os error N)", except the fixed texts named below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tavrel::platform {

// The error text of a send or receive whose deadline passed first.
inline constexpr std::string_view kLocalSocketTimedOut = "timed out";

using Deadline = std::chrono::steady_clock::time_point;

// A connection's handle as the system names it: a descriptor on POSIX, the
// named pipe's handle on Windows. The single-instance guard's peer checks
// (instance_guard.h) take it.
using LocalHandle = std::intptr_t;
inline constexpr LocalHandle kNoLocalHandle = -1;

// One end of a local connection. Move-only; closed on destruction.
class LocalStream {
public:
    LocalStream() = default;
    explicit LocalStream(LocalHandle handle) : handle_(handle) {}
    LocalStream(LocalStream&& other) noexcept : handle_(std::exchange(other.handle_, kNoLocalHandle)) {}
    LocalStream& operator=(LocalStream&& other) noexcept;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;
    ~LocalStream();

    // Connects without waiting: a listener that cannot take the connection
    // at once refuses as one that is not there does.
    static Result<LocalStream> connect(const std::filesystem::path& path);

    // Sends every byte before `deadline`.
    Result<void> send_all(std::string_view bytes, Deadline deadline);
    // Waits until bytes come, the peer ends (0) or `deadline` passes.
    Result<std::size_t> receive(std::span<char> buffer, Deadline deadline);
    // Never waits: the bytes read (0 when the peer has ended), nothing when
    // none is there yet.
    Result<std::optional<std::size_t>> receive_now(std::span<char> buffer);
    // Sends what the connection takes at once; never waits for the peer.
    void send_now(std::string_view bytes);

    bool valid() const { return handle_ != kNoLocalHandle; }
    void close();
    LocalHandle native_handle() const { return handle_; }

private:
    LocalHandle handle_ = kNoLocalHandle;
};

struct LocalReadiness {
    bool listener = false;      // a connection waits
    std::vector<bool> streams;  // bytes, or the peer's end, have come
};

// A listener for local connections. Move-only; closed on destruction (on
// POSIX the name in the file system stays).
class LocalListener {
public:
    LocalListener();
    LocalListener(LocalListener&&) noexcept;
    LocalListener& operator=(LocalListener&&) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // Listens at `path`, which only this user may connect to. On POSIX a
    // socket left at the path (by a copy that died) is replaced, and any
    // other kind of file there is an error; on Windows a pipe of that name
    // that another program serves is an error.
    static Result<LocalListener> listen(const std::filesystem::path& path, int backlog);

    // Takes one waiting connection without waiting: nothing when none
    // waits.
    Result<std::optional<LocalStream>> accept_now();

    bool valid() const;

    struct State;  // the system's own

private:
    std::unique_ptr<State> state_;
    friend Result<LocalReadiness> wait_local_readable(LocalListener&, std::span<LocalStream* const>,
                                                      std::optional<std::chrono::milliseconds>);
};

// Waits until a connection waits at `listener` or one of `streams` has
// something to read (bytes or its end), or until `timeout` passes (nothing:
// no limit).
Result<LocalReadiness> wait_local_readable(LocalListener& listener, std::span<LocalStream* const> streams,
                                           std::optional<std::chrono::milliseconds> timeout);

}  // namespace tavrel::platform
