#include "main/host_output.h"

#include <array>
#include <span>

#include "platform/std_stream.h"
#include "platform/utf8.h"

namespace tavrel {

std::string host_line_text(std::string_view line_bytes) {
    std::string text = platform::utf8_lossy(line_bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

namespace {

void relay_line(std::string_view line_bytes, HostStream stream, std::string_view tag, const LogHandle& log) {
    const std::string text = host_line_text(line_bytes);
    // A windowed shell often has no stream at all, or one whose reader has
    // gone or stopped reading; the echo is then lost but the log keeps the
    // line. Waiting for the stream would stop this thread from reading the
    // App Host's pipe, and its lines would reach the log no more.
    (void)platform::write_std_stream_now(
        stream == HostStream::standard_error ? platform::StdStream::error : platform::StdStream::output,
        text + '\n');
    log_line(log, tag, text);
}

}  // namespace

void pump_host_output(platform::PipeReader pipe, HostStream stream, std::string tag, LogHandle log) {
    std::array<char, kHostReadBufferSize> buffer{};
    std::string line;
    for (;;) {
        const auto outcome = pipe.read(std::span<char>(buffer));
        if (outcome.interrupted) continue;
        if (outcome.error != 0) break;
        if (outcome.bytes == 0) {
            if (!line.empty()) relay_line(line, stream, tag, log);
            break;
        }
        std::string_view chunk(buffer.data(), outcome.bytes);
        while (!chunk.empty()) {
            const auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                line.append(chunk);
                break;
            }
            line.append(chunk.substr(0, lf + 1));
            chunk.remove_prefix(lf + 1);
            relay_line(line, stream, tag, log);
            line.clear();
        }
    }
    pipe.close();
}

}  // namespace tavrel
