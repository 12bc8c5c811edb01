#include "main/health_wait.h"

#include <algorithm>
#include <thread>

#include "identity/loopback_client.h"
#include "identity/port_owner.h"

namespace tavrel {

Result<void> wait_for_host_health(std::uint16_t port, std::chrono::milliseconds limit, const HostExitProbe& exit_probe,
                                  std::chrono::milliseconds pause, const ListenerGate& gate) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    constexpr std::string_view kNoAttempt = "no attempt made";
    std::string last_error(kNoAttempt);
    for (;;) {
        // Tested only here, so a failure by time can come up to one pause
        // after the limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_error("the Tavrel App Host did not become healthy at " + url + ": " + last_error);
        }
        // Before the exit probe: an App Host whose listen failed on a port
        // that another program holds ends for that reason.
        auto listening = gate ? gate() : Result<bool>(true);
        if (!listening.ok()) return make_error(listening.error());
        auto ended = exit_probe();
        if (ended.ok() && ended.value().has_value()) {
            return make_error("the Tavrel App Host stopped before it became healthy: exit status " +
                              ended.value()->text());
        }
        // A probe may take what is left of the wait and no more, however
        // slowly the answer comes.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto answer = listening.value() ? loopback_http_get(url, std::max(left, std::chrono::milliseconds{1}))
                                        : Result<LoopbackResponse>(make_error("nothing listens on the port"));
        if (!answer.ok()) {
            // A probe cut short by the end of the wait says less about the App
            // Host than the whole answer before it did.
            const bool cut_by_the_wait = std::chrono::steady_clock::now() >= deadline;
            if (!cut_by_the_wait || last_error == kNoAttempt) last_error = answer.error();
        } else {
            switch (identify_port_owner(answer->status_line, answer->body)) {
                case PortOwner::AppHost:
                    return {};
                case PortOwner::TerminalModelServer:
                    last_error = "a Tavrel model server (started from the Terminal) answers on this port, not the App Host";
                    break;
                case PortOwner::Other:
                    last_error = "the host answered with a non-2xx status";
                    break;
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace tavrel
