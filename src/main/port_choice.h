#pragma once
// The App Host's loopback port: the preferred one when it can be bound on
// 127.0.0.1, else a free one with a port notice for the App Host.

#include <cstdint>
#include <optional>
#include <string>

#include "identity/loopback_client.h"
#include "platform/result.h"

namespace tavrel {

inline constexpr std::uint16_t kDefaultHostPort = 47831;

// The pinned port of the shell preferences, 0 meaning none.
std::uint16_t preferred_host_port(std::uint16_t pinned);

// "busy:{preferred}:{used}", with ":terminal" when a model server started
// from the Terminal holds the preferred port.
std::string port_notice_text(std::uint16_t preferred, std::uint16_t used, bool terminal);

// Empties the process-wide port notice.
void clear_port_notice();
// The stored notice, if any.
std::optional<std::string> current_port_notice();

// The port to use. When the preferred port is busy, a free one is picked,
// the busy port is probed and the notice is stored. The error is the port
// picker's text. The probe of a busy port keeps within `probe`.
Result<std::uint16_t> choose_host_port(std::uint16_t preferred, const LoopbackProbeLimits& probe = kPortProbeLimits);

}  // namespace tavrel
