#pragma once
// How the shell bridge reads one request: the head as it arrives, the token
// test, the request line and the route; and the answer it writes. Nothing
// here touches a socket, so every rule can be fed from memory.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel {

inline constexpr std::size_t kBridgeHeadLimit = 8192;
inline constexpr std::size_t kBridgeReadBlock = 1024;

// The head buffer of one connection. It takes reads of at most
// kBridgeReadBlock bytes until it holds CR LF CR LF or kBridgeHeadLimit bytes
// or more, so it never grows past 9,215 bytes.
class BridgeHead {
public:
    bool complete() const { return complete_; }
    // Appends one read; at most kBridgeReadBlock bytes are taken.
    void append(std::span<const char> bytes);
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    bool complete_ = false;
};

// The token of the first "Authorization: " or "authorization: " line after
// the request line (lines after the blank line included), trimmed of white
// space, without every leading "Bearer "; empty without such a line.
std::string presented_token(std::string_view head_text);

// Same length and same bytes. Every byte is compared whatever the first
// difference, so the time taken depends on the length alone.
bool token_matches(std::string_view presented, std::string_view expected);

struct RequestLine {
    std::string method;
    std::string target;
};
// The first two white-space separated words of the first line.
RequestLine parse_request_line(std::string_view head_text);

enum class BridgeRoute { install, notify, status, check, unknown };
BridgeRoute match_bridge_route(std::string_view method, std::string_view target);

// What one request comes to once the token is tested: the route and, for
// the notify route, the target it carries.
struct RoutedRequest {
    bool authorised = false;
    BridgeRoute route = BridgeRoute::unknown;
    std::string target;
};
// Reads the head as UTF-8 (invalid sequences replaced), tests the token
// before anything else, then routes.
RoutedRequest route_bridge_request(std::string_view head_bytes, std::string_view expected_token);

// The whole answer: status line, JSON content type, length, close, then the
// body as compact JSON with the keys of every object in byte order.
std::string http_response_text(std::string_view status, const nlohmann::json& body);

}  // namespace tavrel
