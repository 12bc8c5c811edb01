#include "platform/child_output.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrel::platform {
namespace {

// Anonymous pipes cannot be waited on together, so each is read by a thread
// of its own; the reads of a thread can be cancelled when time runs out.
struct Stream {
    std::optional<PipeReader> pipe;
    std::string text;
    bool truncated = false;
    std::size_t max_bytes = 0;
    HANDLE thread = nullptr;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
};

struct Reader {
    Stream* stream;
    Shared* shared;
};

DWORD WINAPI read_stream(void* arg) {
    const Reader reader = *static_cast<Reader*>(arg);
    delete static_cast<Reader*>(arg);
    Stream& s = *reader.stream;
    std::array<char, 16384> buffer;
    for (;;) {
        const auto got = s.pipe->read(buffer);
        if (got.interrupted) continue;
        if (got.error != 0 || got.bytes == 0) break;
        // Bytes past the limit are read and dropped, so the child never
        // blocks on a full pipe.
        const std::size_t room = s.max_bytes - std::min(s.max_bytes, s.text.size());
        if (got.bytes > room) s.truncated = true;
        s.text.append(buffer.data(), std::min(room, got.bytes));
    }
    std::lock_guard lock(reader.shared->mutex);
    --reader.shared->running;
    reader.shared->changed.notify_all();
    return 0;
}

// Whether the child has ended by the deadline; a child that cannot be
// waited on here counts as ended, and the wait below reports it.
bool ended_by(ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    if (process == nullptr) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), 0xFFFFFFFEu));
    const bool ended = WaitForSingleObject(process, wait) != WAIT_TIMEOUT;
    CloseHandle(process);
    return ended;
}

}  // namespace

Result<ChildOutput> collect_child_output(ChildProcess& child, const OutputLimits& limits) {
    ChildOutput output;
    auto shared = std::make_unique<Shared>();
    std::array<Stream, 2> streams{};
    streams[0].pipe = child.take_stdout();
    streams[1].pipe = child.take_stderr();
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;

    for (auto& stream : streams) {
        if (!stream.pipe || !stream.pipe->valid()) continue;
        stream.max_bytes = limits.max_bytes;
        {
            std::lock_guard lock(shared->mutex);
            ++shared->running;
        }
        stream.thread = CreateThread(nullptr, 64 * 1024, read_stream, new Reader{&stream, shared.get()}, 0, nullptr);
        if (stream.thread == nullptr) {
            // Without a reader the stream is simply not collected.
            std::lock_guard lock(shared->mutex);
            --shared->running;
            stream.pipe->close();
        }
    }
    {
        std::unique_lock lock(shared->mutex);
        if (!shared->changed.wait_until(lock, deadline, [&] { return shared->running == 0; }))
            output.timed_out = true;
    }
    // Both streams can end long before the child does (it closed them), so
    // its end is waited for within the same limit.
    if (!output.timed_out && !ended_by(child, deadline)) output.timed_out = true;
    if (output.timed_out) {
        end_cut_short(child, output);
        // A grandchild may still hold a pipe open: the reads are cancelled
        // until every reader has stopped.
        for (;;) {
            for (auto& stream : streams)
                if (stream.thread != nullptr) CancelSynchronousIo(stream.thread);
            std::unique_lock lock(shared->mutex);
            if (shared->changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return shared->running == 0; }))
                break;
        }
    }
    for (auto& stream : streams) {
        if (stream.thread != nullptr) {
            WaitForSingleObject(stream.thread, INFINITE);
            CloseHandle(stream.thread);
        }
        if (stream.pipe) stream.pipe->close();
    }
    output.out = std::move(streams[0].text);
    output.err = std::move(streams[1].text);
    output.truncated = streams[0].truncated || streams[1].truncated;
    auto status = child.wait();
    if (!status.ok()) return make_error(status.error());
    output.status = status.value();
    return output;
}

}  // namespace tavrel::platform
