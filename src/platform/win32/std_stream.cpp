#include "platform/std_stream.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace tavrel::platform {

namespace {

bool write_all(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

bool write_std_stream(StdStream stream, std::string_view bytes) {
    // A GUI-subsystem program usually has no standard handles at all.
    HANDLE handle = GetStdHandle(stream == StdStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    return write_all(handle, bytes);
}

namespace {

// Echo to a pipe goes through a bounded queue that a writer thread of the
// stream's own drains with ordinary blocking writes. A pipe's free room
// cannot be asked reliably (its write quota reads 0 while the reader waits
// in ReadFile), and an anonymous pipe has no non-blocking write, so the
// caller never writes itself: it only queues what fits.
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kQueueLimit = 64 * 1024;
// What is still queued when the program ends gets this long to reach a
// reader that keeps up; a stalled one loses it.
constexpr auto kDrainAtExit = std::chrono::seconds(2);

struct PipeEcho {
    explicit PipeEcho(HANDLE handle) : pipe(handle) {}

    HANDLE pipe;
    std::mutex mutex;
    std::condition_variable changed;
    std::string queued;
    std::size_t writing = 0;
    bool broken = false;
    bool started = false;

    // Queues whole pieces while they fit; false when something was left out.
    bool queue(std::string_view bytes) {
        std::lock_guard lock(mutex);
        if (broken) return false;
        if (!started) {
            try {
                std::thread([this] { drain(); }).detach();
            } catch (const std::system_error&) {
                broken = true;
                return false;
            }
            started = true;
        }
        bool all = true;
        while (!bytes.empty()) {
            const std::size_t piece = std::min(bytes.size(), kPiece);
            if (queued.size() + writing + piece > kQueueLimit) {
                all = false;
                break;
            }
            queued.append(bytes.substr(0, piece));
            bytes.remove_prefix(piece);
        }
        changed.notify_all();
        return all;
    }

    void drain() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queued.empty(); });
            std::string batch = std::move(queued);
            queued.clear();
            writing = batch.size();
            lock.unlock();
            const bool written = write_all(pipe, batch);
            lock.lock();
            writing = 0;
            if (!written) {
                // The reader has gone: nothing queued later can reach it.
                broken = true;
                queued.clear();
            }
            changed.notify_all();
        }
    }

    void wait_drained(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        changed.wait_until(lock, deadline, [this] { return queued.empty() && writing == 0; });
    }
};

// Made once and never destroyed: the writer threads may still be blocked
// in a write while the program ends.
PipeEcho* pipe_echo(StdStream stream, HANDLE pipe) {
    static PipeEcho* const echoes[2] = {new PipeEcho(GetStdHandle(STD_OUTPUT_HANDLE)),
                                        new PipeEcho(GetStdHandle(STD_ERROR_HANDLE))};
    PipeEcho* echo = echoes[stream == StdStream::error ? 1 : 0];
    // The program never moves its standard handles; one that did would
    // otherwise get the echo meant for the old one.
    return echo->pipe == pipe ? echo : nullptr;
}

struct DrainAtExit {
    ~DrainAtExit() {
        const auto deadline = std::chrono::steady_clock::now() + kDrainAtExit;
        for (auto stream : {StdStream::output, StdStream::error}) {
            HANDLE h = GetStdHandle(stream == StdStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
            if (PipeEcho* echo = pipe_echo(stream, h)) echo->wait_drained(deadline);
        }
    }
};

}  // namespace

bool write_std_stream_now(StdStream stream, std::string_view bytes) {
    HANDLE handle = GetStdHandle(stream == StdStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    // Files and consoles never make a writer wait on a reader.
    if (GetFileType(handle) != FILE_TYPE_PIPE) return write_all(handle, bytes);
    static DrainAtExit drain_at_exit;
    PipeEcho* echo = pipe_echo(stream, handle);
    return echo != nullptr && echo->queue(bytes);
}

// A missing standard handle stays missing: handles are not reused the way
// POSIX descriptor numbers are, so writes to it simply fail.
void attach_missing_std_streams() {}

}  // namespace tavrel::platform
