#include "main/port_choice.h"

#include <mutex>

#include "identity/loopback_client.h"
#include "identity/port_owner.h"
#include "main/loopback_port.h"
#include "platform/socket.h"

namespace tavrel {

namespace {

std::mutex notice_lock;
std::optional<std::string> notice;

void store_port_notice(std::string text) {
    std::lock_guard lock(notice_lock);
    notice = std::move(text);
}

bool preferred_port_can_be_bound(std::uint16_t port) {
    // The listener closes at once; the App Host binds the port itself.
    return platform::TcpListener::bind_loopback(port, 128).ok();
}

}  // namespace

std::uint16_t preferred_host_port(std::uint16_t pinned) { return pinned != 0 ? pinned : kDefaultHostPort; }

std::string port_notice_text(std::uint16_t preferred, std::uint16_t used, bool terminal) {
    std::string text = "busy:" + std::to_string(preferred) + ":" + std::to_string(used);
    if (terminal) text += ":terminal";
    return text;
}

void clear_port_notice() {
    std::lock_guard lock(notice_lock);
    notice.reset();
}

std::optional<std::string> current_port_notice() {
    std::lock_guard lock(notice_lock);
    return notice;
}

Result<std::uint16_t> choose_host_port(std::uint16_t preferred, const LoopbackProbeLimits& probe) {
    if (preferred_port_can_be_bound(preferred)) return preferred;
    auto picked = pick_loopback_port();
    if (!picked.ok()) return make_error(picked.error());
    // Whoever holds the port may answer slowly or without end: past the
    // probe's deadline or read limit it counts as a foreign program.
    const auto answer = loopback_probe_get("http://127.0.0.1:" + std::to_string(preferred) + "/api/health", probe);
    const bool terminal =
        answer.ok() && identify_port_owner(answer->status_line, answer->body) == PortOwner::TerminalModelServer;
    store_port_notice(port_notice_text(preferred, picked.value(), terminal));
    return picked.value();
}

}  // namespace tavrel
