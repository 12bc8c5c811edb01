// Local connections as named pipes, named after the path: the local socket
// of a Windows desktop program, which the guard's peer checks (pipe_peer.h)
// read. Every pipe is opened for overlapped I/O, so that each wait has a
// bound of its own.
#include "platform/local_socket.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/display_path.h"
#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

// Both the pipe's in and out buffer size and the cap on a single read or write: each operation
// moves at most 64 KiB.
constexpr DWORD kPipeBuffer = 64 * 1024;
// While peers are being read, how often they are looked at: a pipe tells no
// waiter when bytes come.
constexpr std::chrono::milliseconds kPeerPoll{10};

Error last_error() { return make_error(last_os_error_text()); }

// LocalHandle carries the HANDLE value unchanged; these two casts convert between them.
HANDLE handle_of(LocalHandle handle) { return reinterpret_cast<HANDLE>(handle); }
LocalHandle local_of(HANDLE handle) { return reinterpret_cast<LocalHandle>(handle); }

// The pipe's name: the path's text in the pipes' own namespace, whose names
// hold no backslash.
std::wstring pipe_name(const std::filesystem::path& path) {
    // A path C:\x\y.sock gives the pipe \\.\pipe\C:/x/y.sock.
    std::wstring name = path.native();
    std::replace(name.begin(), name.end(), L'\\', L'/');
    return L"\\\\.\\pipe\\" + name;
}

// Milliseconds until the deadline, clamped to 0..60000. A passed deadline gives 0, and a farther
// one gives at most a minute; finish waits once, so a deadline beyond a minute is cut to one
// there.
DWORD remaining_ms(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// One overlapped operation with an event of its own.
struct Overlapped {
    OVERLAPPED ov{};
    // Manual-reset and initially unsignalled, so the event stays set once the operation completes
    // until it is reset.
    Overlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (ov.hEvent != nullptr) CloseHandle(ov.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

// Errors meaning the peer is gone, which readers report as end of stream (0 bytes) rather than as
// failures.
bool ended(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA; }

// Finishes an overlapped read or write that is pending: waits until
// `deadline`, then cancels it. The bytes it moved, 0 at the pipe's end, or
// the error (kLocalSocketTimedOut when it was cancelled).
Result<std::size_t> finish(HANDLE pipe, Overlapped& op, Deadline deadline) {
    DWORD moved = 0;
    // On timeout the operation is cancelled, then awaited (bWait TRUE) so the I/O no longer
    // touches the OVERLAPPED or buffer once this returns. Bytes moved before the cancel still
    // count as a result.
    if (WaitForSingleObject(op.ov.hEvent, remaining_ms(deadline)) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &op.ov);
        if (GetOverlappedResult(pipe, &op.ov, &moved, TRUE) && moved > 0) return std::size_t(moved);
        return make_error(std::string(kLocalSocketTimedOut));
    }
    // The event is signalled, so the operation is complete and no further wait is needed.
    if (GetOverlappedResult(pipe, &op.ov, &moved, FALSE)) return std::size_t(moved);
    const DWORD error = GetLastError();
    if (ended(error)) return std::size_t(0);
    return make_error(os_error_text(static_cast<int>(error)));
}

// A security descriptor that lets this user alone at the pipe.
struct UserOnly {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    ~UserOnly() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }
};

// Builds SDDL from the process user's SID: that user owns the pipe, and a protected DACL grants
// only that user generic all access. The security attributes then point at the descriptor, which
// UserOnly frees.
Result<void> make_user_only(UserOnly& out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // Sized by the first call, which fails by design and only reports the size.
    std::string buffer(size, '\0');
    LPWSTR sid = nullptr;
    const bool named = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
                       ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid);
    CloseHandle(token);
    if (!named) return last_error();
    const std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;GA;;;" + sid + L")";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.descriptor, nullptr))
        return last_error();
    out.attributes.lpSecurityDescriptor = out.descriptor;
    return {};
}

}  // namespace

// Closes this stream's own pipe first, then takes the other's handle, leaving the other stream
// empty.
LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kNoLocalHandle);
    }
    return *this;
}

LocalStream::~LocalStream() { close(); }

void LocalStream::close() {
    // Resetting handle_ makes a second close, or the destructor after close, do nothing.
    if (handle_ != kNoLocalHandle) CloseHandle(handle_of(handle_));
    handle_ = kNoLocalHandle;
}

// The pipe is opened at once or not at all: a missing pipe or one with no free instance fails
// without waiting.
Result<LocalStream> LocalStream::connect(const std::filesystem::path& path) {
    // Identification only: the server may learn who connects, not act as them.
    const HANDLE pipe = CreateFileW(pipe_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return last_error();
    return LocalStream(local_of(pipe));
}

// Writes in chunks of up to 64 KiB, each with a fresh Overlapped, until every byte is taken. For
// example, 150000 bytes go as 65536, 65536 and 18928 when each write takes its whole chunk. One
// deadline bounds the whole send, not each chunk anew.
Result<void> LocalStream::send_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        Overlapped op;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kPipeBuffer));
        DWORD written = 0;
        Result<std::size_t> moved = std::size_t(0);
        // Completed at once; written holds the count.
        if (WriteFile(handle_of(handle_), bytes.data(), chunk, &written, &op.ov)) {
            moved = std::size_t(written);
        } else if (GetLastError() == ERROR_IO_PENDING) {
            moved = finish(handle_of(handle_), op, deadline);
        } else {
            return last_error();
        }
        if (!moved) return make_error(moved.error());
        // A zero-byte completion means the pipe ended; it is reported as a broken pipe rather than
        // retried forever.
        if (*moved == 0) return make_error(os_error_text(ERROR_BROKEN_PIPE));
        bytes.remove_prefix(*moved);
    }
    return {};
}

// Reads up to min(buffer size, 64 KiB). A result of 0 means the peer closed.
Result<std::size_t> LocalStream::receive(std::span<char> buffer, Deadline deadline) {
    Overlapped op;
    DWORD got = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kPipeBuffer));
    // Data already buffered lets the read complete at once, without touching the event.
    if (ReadFile(handle_of(handle_), buffer.data(), size, &got, &op.ov)) return std::size_t(got);
    const DWORD error = GetLastError();
    if (ended(error)) return std::size_t(0);
    if (error != ERROR_IO_PENDING) return make_error(os_error_text(static_cast<int>(error)));
    return finish(handle_of(handle_), op, deadline);
}

// An empty optional means nothing is there yet, 0 means the pipe ended, and otherwise it gives the
// bytes read. The peek keeps it from waiting on an idle peer.
Result<std::optional<std::size_t>> LocalStream::receive_now(std::span<char> buffer) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle_of(handle_), nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = GetLastError();
        if (ended(error)) return std::optional<std::size_t>(0);
        return make_error(os_error_text(static_cast<int>(error)));
    }
    if (available == 0) return std::optional<std::size_t>();
    // The bytes are there: the read does not wait for the peer.
    auto got = receive(buffer.first(std::min<std::size_t>(buffer.size(), available)),
                       std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // A receive error passes through unchanged as this call's error.
    if (!got) return make_error(got.error());
    return std::optional<std::size_t>(*got);
}

void LocalStream::send_now(std::string_view bytes) {
    Overlapped op;
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kPipeBuffer));
    // Best effort with no report: at most one 64 KiB chunk. Immediate completion or any error
    // other than pending returns at once; a pending write is cancelled right away through a
    // deadline of now.
    if (WriteFile(handle_of(handle_), bytes.data(), size, &written, &op.ov) || GetLastError() != ERROR_IO_PENDING)
        return;
    // What the pipe did not take at once is not sent.
    (void)finish(handle_of(handle_), op, std::chrono::steady_clock::now());
}

// Server side of the listener. One pipe instance at a time waits for a client; accepting hands
// that instance to a LocalStream and creates the next one.
struct LocalListener::State {
    std::wstring name;
    UserOnly security;
    // The instance that waits for the next client.
    HANDLE waiting = INVALID_HANDLE_VALUE;
    Overlapped connect;
    bool connected = false;

    // A pending connect is cancelled and awaited before the handle closes, so nothing writes to
    // connect.ov once State is gone.
    ~State() {
        if (waiting != INVALID_HANDLE_VALUE) {
            CancelIoEx(waiting, &connect.ov);
            DWORD ignored = 0;
            GetOverlappedResult(waiting, &connect.ov, &ignored, TRUE);
            CloseHandle(waiting);
        }
    }

    // A new instance of the pipe, waiting for a client.
    Result<void> wait_for_client(bool first) {
        DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
        // The first instance is this program's own: a pipe of the name that
        // another program made first fails here.
        if (first) mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        // Byte mode with remote clients refused. Unlimited instances let a new one be made while
        // handed-off ones are still open, and 0 keeps the default timeout.
        waiting = CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &security.attributes);
        if (waiting == INVALID_HANDLE_VALUE) return last_error();
        // The OVERLAPPED is cleared for the new connect but keeps its event. The event is reset so
        // a signal from the last client does not read as a new one.
        const HANDLE event = connect.ov.hEvent;
        connect.ov = OVERLAPPED{};
        connect.ov.hEvent = event;
        ResetEvent(event);
        connected = false;
        // The connect finished at once: a client is already here.
        if (ConnectNamedPipe(waiting, &connect.ov)) {
            connected = true;
            return {};
        }
        switch (GetLastError()) {
            case ERROR_IO_PENDING:
                return {};
            // A client connected between CreateNamedPipeW and ConnectNamedPipe. It counts as come,
            // though the event is not signalled.
            case ERROR_PIPE_CONNECTED:
                connected = true;
                return {};
            default: {
                const Error error = last_error();
                // A failed connect leaves no waiting instance, and valid() then reports false.
                CloseHandle(waiting);
                waiting = INVALID_HANDLE_VALUE;
                return error;
            }
        }
    }

    enum class Client { awaited, came, failed };

    // Whether a client came to the waiting instance, without waiting.
    Client look() {
        // Set for connects that completed at once or that an earlier look already saw.
        if (connected) return Client::came;
        if (waiting == INVALID_HANDLE_VALUE) return Client::failed;
        DWORD ignored = 0;
        if (GetOverlappedResult(waiting, &connect.ov, &ignored, FALSE)) {
            connected = true;
            return Client::came;
        }
        // ERROR_IO_INCOMPLETE means the connect is still pending. Any other error, such as a
        // client that connected and closed, counts as failed.
        return GetLastError() == ERROR_IO_INCOMPLETE ? Client::awaited : Client::failed;
    }
};

// Defaulted here, where State is complete, because destroying the unique_ptr<State> needs its full
// type.
LocalListener::LocalListener() = default;
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

bool LocalListener::valid() const { return state_ && state_->waiting != INVALID_HANDLE_VALUE; }

// The second argument is ignored.
Result<LocalListener> LocalListener::listen(const std::filesystem::path& path, int) {
    LocalListener listener;
    listener.state_ = std::make_unique<State>();
    listener.state_->name = pipe_name(path);
    // The descriptor must exist before the first instance is made, since that instance's security
    // attributes point at it.
    if (auto secured = make_user_only(listener.state_->security); !secured) return make_error(secured.error());
    if (auto waiting = listener.state_->wait_for_client(true); !waiting)
        return make_error("the pipe for \"" + display_path(path) + "\" cannot be made: " + waiting.error());
    return listener;
}

// Returns an empty optional while no client waits. When a client has come, the connected instance
// moves into the stream and a fresh instance is made for the next client; if that fails, the error
// is returned and the accepted stream is dropped, closing its pipe.
Result<std::optional<LocalStream>> LocalListener::accept_now() {
    if (!state_) return make_error(os_error_text(ERROR_INVALID_HANDLE));
    switch (state_->look()) {
        case State::Client::awaited:
            return std::optional<LocalStream>();
        case State::Client::failed:
            // A client that came and went before it was taken: a new
            // instance waits in its place.
            if (state_->waiting != INVALID_HANDLE_VALUE) CloseHandle(state_->waiting);
            state_->waiting = INVALID_HANDLE_VALUE;
            if (auto again = state_->wait_for_client(false); !again) return make_error(again.error());
            return std::optional<LocalStream>();
        case State::Client::came:
            break;
    }
    // The stream now owns the handle. Clearing waiting stops State's destructor and the next
    // wait_for_client from cancelling or closing it.
    LocalStream stream(local_of(state_->waiting));
    state_->waiting = INVALID_HANDLE_VALUE;
    if (auto again = state_->wait_for_client(false); !again) return make_error(again.error());
    return std::optional<LocalStream>(std::move(stream));
}

// Loops until the listener has a client or has failed, or some stream has bytes or has ended. It
// returns the flags for each, all clear once the timeout passes; with no timeout it never gives
// up.
Result<LocalReadiness> wait_local_readable(LocalListener& listener, std::span<LocalStream* const> streams,
                                           std::optional<std::chrono::milliseconds> timeout) {
    const std::optional<Deadline> deadline =
        timeout ? std::optional<Deadline>(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    LocalReadiness ready;
    ready.streams.assign(streams.size(), false);
    for (;;) {
        bool any = false;
        // A failed listener counts as ready too, so that accept_now gets called and makes a new
        // instance.
        if (listener.state_) ready.listener = any = listener.state_->look() != LocalListener::State::Client::awaited;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            DWORD available = 0;
            // A failed peek counts as readable, so the next receive reports the end or the error.
            ready.streams[i] = !PeekNamedPipe(handle_of(streams[i]->native_handle()), nullptr, 0, nullptr, &available,
                                              nullptr) ||
                               available > 0;
            any = any || ready.streams[i];
        }
        if (any) return ready;
        DWORD wait = INFINITE;
        if (deadline) {
            if (std::chrono::steady_clock::now() >= *deadline) return ready;
            wait = remaining_ms(*deadline);
        }
        // Pipes signal nothing when bytes come, so with streams present the wait is cut into 10 ms
        // polls.
        if (!streams.empty()) wait = std::min<DWORD>(wait, static_cast<DWORD>(kPeerPoll.count()));
        if (listener.state_ && listener.state_->waiting != INVALID_HANDLE_VALUE) {
            // Wakes early when a client connects to the waiting instance.
            WaitForSingleObject(listener.state_->connect.ov.hEvent, wait);
        } else {
            // With no instance to watch, the loop just sleeps; with no deadline and no streams, it
            // sleeps one minute at a time.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait == INFINITE ? 60'000 : wait));
        }
    }
}

}  // namespace tavrel::platform
