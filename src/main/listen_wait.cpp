#include "main/listen_wait.h"

#include <string>
#include <thread>

#include "platform/port_listener.h"

namespace tavrel {

ListenWait wait_for_host_listener(std::uint16_t port, const HostExitProbe& exit_probe,
                                  std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto listening = platform::tcp_port_has_listener(port);
        if (!listening.ok()) return ListenWait::unknown;
        if (listening.value()) return ListenWait::listening;
        if (auto ended = exit_probe(); ended.ok() && ended.value()) return ListenWait::host_ended;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ListenWait::limit_reached;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    }
}

ListenerGate host_listener_gate(std::uint16_t port, std::int64_t host_pid) {
    return [port, host_pid]() -> Result<bool> {
        auto holder = platform::loopback_port_holder(port, host_pid);
        if (!holder.ok()) return true;
        switch (holder.value()) {
            case platform::PortHolder::nobody:
                return false;
            case platform::PortHolder::process_tree:
                return true;
            case platform::PortHolder::other:
                break;
        }
        return make_error("another program holds the App Host's port " + std::to_string(port));
    };
}

}  // namespace tavrel
