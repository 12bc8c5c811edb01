#pragma once
// Whether a program listens on a local TCP port, read from the system's table
// of sockets: nothing connects to the port, so its listener sees nothing.

#include <cstdint>

#include "platform/result.h"

namespace tavrel::platform {

// True when a TCP socket listens on `port` at any local address, IPv4 or IPv6;
// an error when the table cannot be read.
Result<bool> tcp_port_has_listener(std::uint16_t port);

}  // namespace tavrel::platform
