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

std::size_t whole_utf8_prefix(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

namespace {

void relay_line(std::string_view line_bytes, HostStream stream, std::string_view tag, const LogHandle& log) {
    std::string text = host_line_text(line_bytes);
    text += '\n';
    // A windowed shell often has no stream at all, or one whose reader has
    // gone or stopped reading; the echo is then lost but the log keeps the
    // line. Waiting for the stream would stop this thread from reading the
    // App Host's pipe, and its lines would reach the log no more.
    (void)platform::write_std_stream_now(
        stream == HostStream::standard_error ? platform::StdStream::error : platform::StdStream::output, text);
    text.pop_back();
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
            const std::size_t text_bytes = lf == std::string_view::npos ? chunk.size() : lf;
            if (line.size() + text_bytes > kHostLineLimit) {
                const std::size_t room = kHostLineLimit - line.size();
                line.append(chunk.substr(0, room));
                chunk.remove_prefix(room);
                const std::size_t cut = whole_utf8_prefix(line);
                relay_line(std::string_view(line).substr(0, cut), stream, tag, log);
                line.erase(0, cut);
                continue;
            }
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

HostOutputRelays::Running::~Running() {
    if (relays_ == nullptr) return;
    std::lock_guard guard(relays_->lock_);
    --relays_->running_;
    relays_->changed_.notify_all();
}

HostOutputRelays::Running HostOutputRelays::start() {
    std::lock_guard guard(lock_);
    ++running_;
    return Running(this);
}

bool HostOutputRelays::wait_until_done(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return running_ == 0; });
}

HostOutputRelays& host_output_relays() {
    // Never destroyed: relay threads are detached and may outlive any owner.
    static auto* relays = new HostOutputRelays;
    return *relays;
}

}  // namespace tavrel
