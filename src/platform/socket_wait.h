#pragma once
// Serving many sockets from one thread: a wait for any of them to become
// readable, and an accept that never waits.

#include <chrono>
#include <optional>
#include <span>

#include "platform/result.h"
#include "platform/socket.h"

namespace tavrel::platform {

struct WaitSlot {
    NativeSocket handle = kNoSocket;  // native_handle() of a stream or listener
    bool ready = false;               // set by wait_readable
};

// Waits until at least one handle has something to read (bytes, the peer's
// end or an error; for a listener, a connection), or until `timeout` passes
// (nothing: no limit). An interrupted wait returns with no slot ready.
Result<void> wait_readable(std::span<WaitSlot> slots, std::optional<std::chrono::milliseconds> timeout);

// Makes accept_now on this listener return at once when no connection waits.
Result<void> set_nonblocking(TcpListener& listener);

enum class AcceptFailure {
    none,
    would_block,     // no connection is waiting
    out_of_handles,  // the process or the system has no descriptor left
    other,
};

struct AcceptAttempt {
    TcpStream stream{};  // valid when failure is none
    AcceptFailure failure = AcceptFailure::none;
};

AcceptAttempt accept_now(TcpListener& listener);

// One receive that never waits: the bytes read (0 when the peer has closed
// its side), nothing when no byte is there yet, or the error.
Result<std::optional<std::size_t>> receive_now(TcpStream& stream, std::span<char> buffer);

}  // namespace tavrel::platform
