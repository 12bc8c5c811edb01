#pragma once
// Collecting what a started child prints, bounded in size and in time, and
// waiting for its end.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace tavrel::platform {

struct OutputLimits {
    std::size_t max_bytes = 0;               // kept per stream
    std::chrono::milliseconds time_limit{};  // for the whole collection
};

struct ChildOutput {
    ExitStatus status;
    std::string out;  // empty when the stream was not a pipe
    std::string err;
    bool truncated = false;  // a stream printed more than max_bytes
    bool timed_out = false;  // the time passed first; the child was killed unless it had ended
    // The time passed while the child had already ended, but a process it
    // started still held one of its streams open; `status` is the child's own.
    bool output_held = false;
};

// Reads the child's standard output and error pipes (those not yet taken)
// together until both end, then waits for it. Bytes past `max_bytes` are
// read and dropped, so a talkative child never blocks on a full pipe. When
// the time passes first (also while the child runs on after closing both
// streams) the child is killed and waited for; a child that has ended while
// something it started holds a stream open keeps its own exit status. The error is the system's
// text of a failed wait.
Result<ChildOutput> collect_child_output(ChildProcess& child, const OutputLimits& limits);

// For the collections above, once the time has passed: a child that has
// ended is marked as having left its output held, one that runs on is killed.
void end_cut_short(ChildProcess& child, ChildOutput& output);

}  // namespace tavrel::platform
