#pragma once
// The shell bridge: a token-protected HTTP endpoint on 127.0.0.1 for the App
// Host. One thread serves it: it reads the heads of all open connections side
// by side, each within one deadline, and answers each complete request in
// turn, so a client that sends slowly or not at all holds nobody up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/socket.h"
#include "updater/bridge_request.h"
#include "updater/update_state.h"
#include "updater/updater_api.h"

namespace tavrel {

// The main window as the notify route uses it.
class BridgeWindow {
public:
    virtual ~BridgeWindow() = default;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    // A request for the user's attention of the informational kind.
    virtual Result<void> request_attention() = 0;
};

// What the bridge and the update flow ask of the running application. The
// bridge lives below the framework, so the application reaches it through
// this interface.
class BridgeApp {
public:
    virtual ~BridgeApp() = default;

    // A fresh builder of the updater plug-in with the configured settings.
    virtual Result<std::unique_ptr<UpdaterBuilder>> updater_builder() = 0;
    // The application context's package version, as a semantic version.
    virtual std::string package_version() const = 0;
    // The web-view window labelled "main", when there is one.
    virtual std::shared_ptr<BridgeWindow> main_window() = 0;
    // Shows a desktop notification through the notification plug-in.
    virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
    // Asks the application to exit with `code`; returns at once.
    virtual void exit(int code) = 0;
    // Stops the application by the exit road and starts it again.
    [[noreturn]] virtual void restart() = 0;
    // Runs `work` beside the caller; nothing waits for it.
    virtual Result<void> spawn_task(std::function<void()> work) = 0;
};

struct ShellBridge {
    std::shared_ptr<BridgeApp> app{};
    std::string token{};
    platform::TcpListener listener{};
    UpdateStateHandle update_state{};
};

// One accepted connection as the routes use it.
class BridgeStream {
public:
    virtual ~BridgeStream() = default;
    // Bytes read; 0 at the end; nothing on an error or the read time-out.
    virtual std::optional<std::size_t> read(std::span<char> buffer) = 0;
    // Writes every byte; a failure is the caller's to ignore.
    virtual bool write(std::string_view bytes) = 0;
};

// The head as it arrived: up to and past CR LF CR LF, or whatever came
// before an error, the end, or the 8,192-byte limit.
std::string read_bridge_head(BridgeStream& stream);

// Writes the whole answer with one write; a failed write is ignored.
void write_http_response(BridgeStream& stream, std::string_view status, const nlohmann::json& body);

// Tests the token, routes and answers one request whose head has been read.
void answer_bridge_request(ShellBridge& bridge, std::string_view head_bytes, BridgeStream& stream);

// Reads the head from the stream, then answers it.
void serve_bridge_request(ShellBridge& bridge, BridgeStream& stream);

// How long each connection may take to send its head, counted from its
// accept; the pause after the process ran out of descriptors; and how many
// heads are read side by side: at most max_open_connections, and never more
// than half the descriptors the process may hold (the bridge raises that
// limit as far as it may for this). One more connection makes room by
// closing, without an answer, the connection that has sent nothing for
// longest, else the oldest incomplete head.
struct BridgeLimits {
    std::chrono::milliseconds head_deadline{5000};
    std::chrono::milliseconds accept_pause{100};
    std::size_t max_open_connections = 4096;
};

// The bridge thread's body; it never returns.
[[noreturn]] void run_shell_bridge(ShellBridge bridge, BridgeLimits limits = {});

}  // namespace tavrel
