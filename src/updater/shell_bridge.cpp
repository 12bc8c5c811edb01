#include "updater/shell_bridge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "identity/white_space.h"
#include "platform/utf8.h"

namespace tavrel {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = white_space_length_at(text, i)) {
            if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
            i += n;
            word_start = i;
        } else {
            ++i;
        }
    }
    if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
    return words;
}

class SocketStream final : public BridgeStream {
public:
    explicit SocketStream(platform::TcpStream& socket) : socket_(socket) {}
    std::optional<std::size_t> read(std::span<char> buffer) override {
        auto got = socket_.receive(buffer);
        if (!got.ok()) return std::nullopt;
        return got.value();
    }
    bool write(std::string_view bytes) override { return socket_.send_all(bytes).ok(); }

private:
    platform::TcpStream& socket_;
};

}  // namespace

std::string read_bridge_head(BridgeStream& stream) {
    std::string head;
    std::array<char, kBridgeReadBlock> block{};
    for (;;) {
        if (head.size() >= 4 && head.find(kHeadEnd) != std::string::npos) break;
        if (head.size() >= kBridgeHeadLimit) break;
        auto got = stream.read(std::span<char>(block));
        if (!got || *got == 0) break;
        head.append(block.data(), *got);
    }
    return head;
}

std::string presented_token(std::string_view head_text) {
    constexpr std::string_view upper = "Authorization: ";
    constexpr std::string_view lower = "authorization: ";
    constexpr std::string_view bearer = "Bearer ";
    std::size_t pos = head_text.find('\n');
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 1;
        pos = head_text.find('\n', start);
        const std::string_view line =
            head_text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (line.size() < upper.size()) continue;
        const std::string_view name = line.substr(0, upper.size());
        if (name != upper && name != lower) continue;
        std::string_view value = trim_white_space(line.substr(upper.size()));
        while (value.starts_with(bearer)) value.remove_prefix(bearer.size());
        return std::string(value);
    }
    return {};
}

bool token_matches(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    }
    return difference == 0;
}

RequestLine parse_request_line(std::string_view head_text) {
    const auto words = split_white_space(head_text.substr(0, head_text.find('\n')));
    RequestLine line;
    if (words.size() > 0) line.method = words[0];
    if (words.size() > 1) line.target = words[1];
    return line;
}

BridgeRoute match_bridge_route(std::string_view method, std::string_view target) {
    if (method == "POST" && target == "/app-update/install") return BridgeRoute::install;
    if (method == "POST" && target.starts_with("/shell/notify")) return BridgeRoute::notify;
    if (method == "GET" && target == "/app-update/status") return BridgeRoute::status;
    if (method == "GET" && target == "/app-update/check") return BridgeRoute::check;
    return BridgeRoute::unknown;
}

std::string http_response_text(std::string_view status, const nlohmann::json& body) {
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string answer;
    answer.reserve(text.size() + 128);
    answer.append("HTTP/1.1 ").append(status).append("\r\n");
    answer.append("Content-Type: application/json\r\n");
    answer.append("Content-Length: ").append(std::to_string(text.size())).append("\r\n");
    answer.append("Connection: close\r\n\r\n");
    answer.append(text);
    return answer;
}

void write_http_response(BridgeStream& stream, std::string_view status, const nlohmann::json& body) {
    (void)stream.write(http_response_text(status, body));
}

void serve_bridge_request(ShellBridge& bridge, BridgeStream& stream) {
    const std::string head = platform::utf8_lossy(read_bridge_head(stream));
    if (!token_matches(presented_token(head), bridge.token)) {
        write_http_response(stream, "401 Unauthorized", {{"error", "not allowed"}});
        return;
    }
    const RequestLine request = parse_request_line(head);
    switch (match_bridge_route(request.method, request.target)) {
        // The update and notification routes are not served by this build;
        // they answer as any route the bridge does not know.
        case BridgeRoute::install:
        case BridgeRoute::notify:
        case BridgeRoute::status:
        case BridgeRoute::check:
        case BridgeRoute::unknown:
            write_http_response(stream, "404 Not Found", {{"error", "unknown route"}});
            return;
    }
}

void run_shell_bridge(ShellBridge bridge) {
    for (;;) {
        auto accepted = bridge.listener.accept();
        if (!accepted.ok()) continue;
        platform::TcpStream socket = std::move(accepted.value());
        (void)socket.set_receive_timeout(std::chrono::seconds(5));
        SocketStream stream(socket);
        serve_bridge_request(bridge, stream);
        // The socket closes here without an orderly shutdown or draining.
    }
}

}  // namespace tavrel
