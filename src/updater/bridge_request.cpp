/*
 * Handles one shell bridge request from memory. BridgeHead gathers reads until the head ends or
 * reaches its limit. route_bridge_request then reads it as UTF-8, takes the token from the
 * Authorization line, compares it in fixed time, and only then parses the request line and matches
 * a route. http_response_text builds the whole answer.
 */
#include "updater/bridge_request.h"

#include <algorithm>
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
        // n is the byte length of the white-space character at i, so a multi-byte one is skipped
        // whole and runs of white space yield no empty word.
        if (std::size_t n = white_space_length_at(text, i)) {
            if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
            i += n;
            word_start = i;
        } else {
            ++i;
        }
    }
    // The last word, which no white space follows.
    if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
    return words;
}

}  // namespace

void BridgeHead::append(std::span<const char> bytes) {
    // Once complete, later reads are dropped, so bytes_ no longer changes.
    if (complete_) return;
    // Before this read there are at most 8,191 bytes; at most 1,024 more gives the 9,215 bound.
    bytes = bytes.first(std::min(bytes.size(), kBridgeReadBlock));
    // The end marker may straddle two reads: look from three bytes back.
    const std::size_t search_from = bytes_.size() >= 3 ? bytes_.size() - 3 : 0;
    bytes_.append(bytes.data(), bytes.size());
    // Reaching the limit also completes the head, even without the end marker.
    complete_ = bytes_.find(kHeadEnd, search_from) != std::string::npos || bytes_.size() >= kBridgeHeadLimit;
}

std::string presented_token(std::string_view head_text) {
    constexpr std::string_view upper = "Authorization: ";
    constexpr std::string_view lower = "authorization: ";
    constexpr std::string_view bearer = "Bearer ";
    // Starts after the first newline, so the request line is never read as a header; a head
    // without one yields no token.
    std::size_t pos = head_text.find('\n');
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 1;
        pos = head_text.find('\n', start);
        const std::string_view line =
            head_text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (line.size() < upper.size()) continue;
        const std::string_view name = line.substr(0, upper.size());
        // Only these two spellings with one space match; "AUTHORIZATION:" does not.
        if (name != upper && name != lower) continue;
        std::string_view value = trim_white_space(line.substr(upper.size()));
        while (value.starts_with(bearer)) value.remove_prefix(bearer.size());
        // The first matching line wins, even when its value is empty.
        return std::string(value);
    }
    return {};
}

bool token_matches(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size()) return false;
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference = difference | static_cast<unsigned char>(presented[i] ^ expected[i]);
    }
    return difference == 0;
}

RequestLine parse_request_line(std::string_view head_text) {
    // With no newline the whole text is the first line.
    const auto words = split_white_space(head_text.substr(0, head_text.find('\n')));
    RequestLine line;
    if (words.size() > 0) line.method = words[0];
    if (words.size() > 1) line.target = words[1];
    return line;
}

BridgeRoute match_bridge_route(std::string_view method, std::string_view target) {
    if (method == "POST" && target == "/app-update/install") return BridgeRoute::install;
    // A prefix, so the notify target may carry a query such as "?title=Hi"; the other routes need
    // exact targets.
    if (method == "POST" && target.starts_with("/shell/notify")) return BridgeRoute::notify;
    if (method == "GET" && target == "/app-update/status") return BridgeRoute::status;
    if (method == "GET" && target == "/app-update/check") return BridgeRoute::check;
    return BridgeRoute::unknown;
}

RoutedRequest route_bridge_request(std::string_view head_bytes, std::string_view expected_token) {
    const std::string head = platform::utf8_lossy(head_bytes);
    RoutedRequest routed;
    routed.authorised = token_matches(presented_token(head), expected_token);
    // A failed token leaves the route unknown and the target empty; the request line is not read.
    if (!routed.authorised) return routed;
    RequestLine line = parse_request_line(head);
    routed.route = match_bridge_route(line.method, line.target);
    // Kept for every route, not only notify.
    routed.target = std::move(line.target);
    return routed;
}

std::string http_response_text(std::string_view status, const nlohmann::json& body) {
    // nlohmann::json keeps object keys in byte order; dump(-1) is compact.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string answer;
    answer.reserve(text.size() + 128);
    answer.append("HTTP/1.1 ").append(status).append("\r\n");
    answer.append("Content-Type: application/json\r\n");
    // The body's length in bytes.
    answer.append("Content-Length: ").append(std::to_string(text.size())).append("\r\n");
    answer.append("Connection: close\r\n\r\n");
    answer.append(text);
    return answer;
}

}  // namespace tavrel
