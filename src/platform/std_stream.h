#pragma once
// Writing to the program's own standard output and standard error where
// either may be closed, missing, or a pipe whose reader has gone.

#include <string_view>

namespace tavrel::platform {

enum class StdStream { output, error };

// Writes all of `bytes`; false when the stream is missing or the write failed.
// Never raises a signal and never blocks on a missing stream.
bool write_std_stream(StdStream stream, std::string_view bytes);

// Writes `bytes` only as far as the stream takes them without waiting: a
// stream whose reader has stalled gets nothing more and the call returns
// false at once. Writes go in pieces of at most PIPE_BUF bytes, so a text
// that short reaches a pipe whole or not at all. (Windows has no write that
// cannot wait on a pipe: there a bounded queue, drained by a thread of its
// own, stands in for the pipe's room, and what is queued when the program
// ends, by any of its ends, gets a short while to reach the reader.)
bool write_std_stream_now(StdStream stream, std::string_view bytes);

// Call first, before anything is opened. Gives a standard stream that the
// program was started without the null device, so that no file opened later
// takes its place and receives the echo meant for the stream; and makes
// ready what write_std_stream_now needs, so that a write on the crash path
// neither allocates nor starts a thread.
void prepare_std_streams();

}  // namespace tavrel::platform
