#pragma once
// The shell bridge: a token-protected HTTP endpoint on 127.0.0.1 for the App
// Host, served one connection at a time on a thread of its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/socket.h"
#include "updater/update_state.h"

namespace tavrel {

// What the bridge asks of the running application. Its operations arrive
// with the routes that use them.
class BridgeApp {
public:
    virtual ~BridgeApp() = default;
};

struct ShellBridge {
    std::shared_ptr<BridgeApp> app{};
    std::string token{};
    platform::TcpListener listener{};
    UpdateStateHandle update_state{};
};

// One accepted connection as the bridge uses it.
class BridgeStream {
public:
    virtual ~BridgeStream() = default;
    // Bytes read; 0 at the end; nothing on an error or the read time-out.
    virtual std::optional<std::size_t> read(std::span<char> buffer) = 0;
    // Writes every byte; a failure is the caller's to ignore.
    virtual bool write(std::string_view bytes) = 0;
};

inline constexpr std::size_t kBridgeHeadLimit = 8192;
inline constexpr std::size_t kBridgeReadBlock = 1024;

// The head as it arrived: up to and past CR LF CR LF, or whatever came
// before an error, the end, or the 8,192-byte limit.
std::string read_bridge_head(BridgeStream& stream);

// The token of the first "Authorization: " / "authorization: " line after the
// request line, trimmed and without leading "Bearer "; empty without one.
std::string presented_token(std::string_view head_text);

// Same length and same bytes, every byte compared.
bool token_matches(std::string_view presented, std::string_view expected);

struct RequestLine {
    std::string method;
    std::string target;
};
RequestLine parse_request_line(std::string_view head_text);

enum class BridgeRoute { install, notify, status, check, unknown };
BridgeRoute match_bridge_route(std::string_view method, std::string_view target);

// The whole answer: status line, JSON content type, length, close, body.
std::string http_response_text(std::string_view status, const nlohmann::json& body);
void write_http_response(BridgeStream& stream, std::string_view status, const nlohmann::json& body);

// Reads, tests the token, routes and answers one request.
void serve_bridge_request(ShellBridge& bridge, BridgeStream& stream);

// The bridge thread's body; it never returns.
[[noreturn]] void run_shell_bridge(ShellBridge bridge);

}  // namespace tavrel
