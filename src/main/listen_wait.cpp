#include "main/listen_wait.h"

#include <string>
#include <thread>

#include "identity/loopback_client.h"
#include "platform/socket.h"

namespace tavrel {

ListenWait wait_for_host_listener(const ListenerGate& gate, const HostExitProbe& exit_probe,
                                  std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto counts = gate();
        if (!counts.ok()) return ListenWait::refused;
        if (counts.value()) return ListenWait::listening;
        if (auto ended = exit_probe(); ended.ok() && ended.value()) return ListenWait::host_ended;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ListenWait::limit_reached;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    }
}

namespace {

// Whether a listener takes a connection to 127.0.0.1:port. Where none does
// the refusal comes at once; a listener whose backlog is full lets the
// connect time out.
bool connection_taken(std::uint16_t port) {
    auto connected = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port), kLoopbackConnectTimeout);
    return connected.ok() || connected.error() == platform::kConnectTimedOut;
}

}  // namespace

ListenerGate listener_gate(std::uint16_t port, PortHolderLook look) {
    return [port, look = std::move(look)]() -> Result<bool> {
        auto holder = look();
        if (holder.ok() && holder.value() == platform::PortHolder::other_on_wildcard) {
            if (!connection_taken(port)) return false;
            // Something took it: the wildcard listener, unless one more
            // specific (the App Host's, at best) began to listen meanwhile.
            holder = look();
        }
        // A table that cannot be read cannot tell: the probe goes as without a gate.
        if (!holder.ok()) return true;
        switch (holder.value()) {
            case platform::PortHolder::nobody:
                return false;
            case platform::PortHolder::process_tree:
            case platform::PortHolder::cannot_tell:
                return true;
            case platform::PortHolder::other:
            case platform::PortHolder::other_on_wildcard:
                break;
        }
        return make_error("another program holds the App Host's port " + std::to_string(port));
    };
}

ListenerGate host_listener_gate(std::uint16_t port, std::int64_t tree_root) {
    return listener_gate(port, [port, tree_root] { return platform::loopback_port_holder(port, tree_root); });
}

}  // namespace tavrel
