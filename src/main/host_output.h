#pragma once
// Relays the App Host's output, line by line, to the shell's own stream of
// the same kind and to the desktop log.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "desktoplog/log.h"
#include "platform/process.h"

namespace tavrel {

enum class HostStream { standard_output, standard_error };

inline constexpr std::size_t kHostReadBufferSize = 8192;

// The most bytes of one line the relay holds: a longer line is cut there and
// its rest relayed as a new line, so the shell's memory stays flat whatever
// the App Host writes.
inline constexpr std::size_t kHostLineLimit = std::size_t{1} << 20;

// The text of one line as the App Host printed it: invalid UTF-8 replaced,
// every CR and LF at the end removed (those inside the line stay).
std::string host_line_text(std::string_view line_bytes);

// How many leading bytes of `bytes` end on a whole UTF-8 sequence: a line cut
// there splits no character that its rest completes.
std::size_t whole_utf8_prefix(std::string_view bytes);

// Body of one relay thread: reads until the pipe ends or fails, then closes it.
void pump_host_output(platform::PipeReader pipe, HostStream stream, std::string tag, LogHandle log);

// The relay threads still running. Nobody stops them, but the end of the
// process would cut off what the App Host wrote last; the exit waits here.
class HostOutputRelays {
public:
    // Held by one relay thread from before its start until it has written
    // its last line.
    class Running {
    public:
        explicit Running(HostOutputRelays* relays) : relays_(relays) {}
        Running(Running&& other) noexcept : relays_(std::exchange(other.relays_, nullptr)) {}
        Running& operator=(Running&&) = delete;
        ~Running();

    private:
        HostOutputRelays* relays_;
    };

    Running start();
    // True once no relay runs; false when `limit` passed first.
    bool wait_until_done(std::chrono::milliseconds limit);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int running_ = 0;
};

// How long the exit waits for the relays after the App Host has ended. They
// end when the pipe does, which a process the App Host started may hold open.
inline constexpr std::chrono::milliseconds kHostOutputEndLimit{5000};

// The relays of this process's App Host.
HostOutputRelays& host_output_relays();

}  // namespace tavrel
