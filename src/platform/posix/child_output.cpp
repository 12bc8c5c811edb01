/*
 * Reads a child's standard output and error together with poll until both end or the time limit
 * passes, keeping at most max_bytes of each. It then waits for the child's end within the same
 * limit; on time out or a failed poll the child is ended through end_cut_short, and it is always
 * waited for so its status can be returned.
 */
#include "platform/child_output.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

namespace tavrel::platform {

namespace {

// A pipe taken from the child and the text it fills; an absent or closed pipe is left out of the
// poll.
struct Stream {
    std::optional<PipeReader> pipe;
    std::string* text = nullptr;
};

}  // namespace

Result<ChildOutput> collect_child_output(ChildProcess& child, const OutputLimits& limits) {
    ChildOutput output;
    std::array<Stream, 2> streams{Stream{child.take_stdout(), &output.out}, Stream{child.take_stderr(), &output.err}};
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    std::array<char, 16384> buffer;

    for (;;) {
        std::array<pollfd, 2> fds{};
        std::array<Stream*, 2> polled{};
        nfds_t count = 0;
        for (auto& stream : streams) {
            if (!stream.pipe || !stream.pipe->valid()) continue;
            fds[count] = pollfd{stream.pipe->native_handle(), POLLIN, 0};
            polled[count++] = &stream;
        }
        // Both pipes closed, or never there: reading is done.
        if (count == 0) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            output.timed_out = true;
            break;
        }
        // Rounded up, so that the collection never ends before the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // The wait is capped at 60 s so the int timeout cannot overflow; the loop checks the
        // deadline again each turn.
        const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            // Nothing can be waited on any more: the child is ended below
            // rather than left to block on a pipe nobody reads.
            output.timed_out = true;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            Stream& stream = *polled[i];
            const auto got = stream.pipe->read(buffer);
            if (got.interrupted) continue;
            if (got.error != 0 || got.bytes == 0) {
                stream.pipe->close();
                continue;
            }
            // Room left under max_bytes: with 90 kept, a limit of 100 and 30 read, 10 are kept and
            // truncated is set. Bytes past the limit are still read and dropped, so the child
            // never blocks on a full pipe.
            const std::size_t room = limits.max_bytes - std::min(limits.max_bytes, stream.text->size());
            if (got.bytes > room) output.truncated = true;
            stream.text->append(buffer.data(), std::min(room, got.bytes));
        }
    }
    for (auto& stream : streams)
        if (stream.pipe) stream.pipe->close();
    // Both streams can end long before the child does (it closed them), so
    // its end is waited for within the same limit.
    for (auto pause = std::chrono::milliseconds(1); !output.timed_out;) {
        auto ended = child.try_wait();
        if (!ended.ok()) return make_error(ended.error());
        if (ended.value().has_value()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            output.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        // Pauses of 1, 2, 4 ms and so on, up to 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (output.timed_out) end_cut_short(child, output);
    // Reaps the child and takes its status, also after an end cut short.
    auto status = child.wait();
    if (!status.ok()) return make_error(status.error());
    output.status = status.value();
    return output;
}

}  // namespace tavrel::platform
