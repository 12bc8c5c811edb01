/*
 * Starts the shell bridge on a loopback listener at a port the system chooses, hands the bridge to
 * a detached thread, and returns the address and token that the App Host is given.
 */
#include "main/host_launch_bridge.h"

#include "desktoplog/report.h"
#include "main/bridge_app.h"
#include "main/tokens.h"
#include "platform/thread.h"
#include "updater/shell_bridge.h"

namespace tavrel {

std::optional<BridgeEndpoint> start_shell_bridge(std::shared_future<AppHandle> app) {
    std::string token = random_token_hex();
    // Port 0 lets the system choose the port, and local_address reads it back so that it can go
    // into the returned address.
    auto listener = platform::TcpListener::bind_loopback(0, 128);
    if (!listener.ok()) return std::nullopt;
    auto address = listener->local_address();
    if (!address.ok()) return std::nullopt;

    auto bridge = std::make_shared<ShellBridge>(ShellBridge{
        .app = make_bridge_app(std::move(app)),
        .token = token,
        .listener = std::move(listener.value()),
        .update_state = make_update_state(),
    });
    auto started = platform::start_detached_thread([bridge] { run_shell_bridge(std::move(*bridge)); });
    if (!started.ok()) panic("failed to spawn thread: " + started.error());
    return BridgeEndpoint{.address = "http://127.0.0.1:" + std::to_string(address->port), .token = std::move(token)};
}

}  // namespace tavrel
