#include "main/listen_wait.h"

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

}  // namespace tavrel
