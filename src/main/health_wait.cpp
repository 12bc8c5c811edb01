#include "main/health_wait.h"

#include <algorithm>
#include <thread>

#include "identity/loopback_client.h"
#include "identity/port_owner.h"
#include "main/listen_wait.h"

namespace tavrel {

Result<void> wait_for_host_health(std::uint16_t port, std::chrono::milliseconds limit, const HostExitProbe& exit_probe,
                                  std::chrono::milliseconds pause, const ListenerGate& gate) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    std::string last_error = "no attempt made";
    bool last_error_is_an_answer = false;
    // Node takes a moment to listen: a probe sent before then misses and
    // costs the start a whole pause.
    if (gate) (void)wait_for_host_listener(gate, exit_probe, std::min(pause, limit));
    for (;;) {
        // Tested only here, so a failure by time can come up to one pause
        // after the limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_error("the Tavrel App Host did not become healthy at " + url + ": " + last_error);
        }
        // Before the exit probe: an App Host whose listen failed on a port
        // that another program holds ends for that reason.
        auto counts = gate ? gate() : Result<bool>(true);
        if (!counts.ok()) return make_error(counts.error());
        auto ended = exit_probe();
        if (ended.ok() && ended.value().has_value()) {
            return make_error("the Tavrel App Host stopped before it became healthy: exit status " +
                              ended.value()->text());
        }
        // A probe may take what is left of the wait and no more, however
        // slowly the answer comes.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto answer = loopback_http_get(url, std::max(left, std::chrono::milliseconds{1}));
        if (!answer.ok()) {
            // A probe cut short by the end of the wait says less about the App
            // Host than a whole answer before it did, but more than a
            // connection that found nobody listening yet.
            const bool cut_by_the_wait = std::chrono::steady_clock::now() >= deadline;
            if (!cut_by_the_wait || !last_error_is_an_answer) {
                last_error = answer.error();
                last_error_is_an_answer = false;
            }
        } else {
            const PortOwner owner = identify_port_owner(answer->status_line, answer->body);
            if (owner == PortOwner::AppHost && counts.value()) return {};
            if (owner == PortOwner::TerminalModelServer) {
                last_error = "a Tavrel model server (started from the Terminal) answers on this port, not the App Host";
                last_error_is_an_answer = true;
            } else if (owner == PortOwner::Other) {
                last_error = "the host answered with a non-2xx status";
                last_error_is_an_answer = true;
            }
            if (!counts.value()) {
                // Whoever answered began to listen after the gate looked: the
                // answer does not count. Once the App Host's own listener is
                // there, it is asked at once.
                auto again = gate();
                if (!again.ok()) return make_error(again.error());
                if (again.value()) continue;
            }
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace tavrel
