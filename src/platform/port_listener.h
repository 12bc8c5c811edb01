#pragma once
// Whether a program listens on a local TCP port, read from the system's table
// of sockets: nothing connects to the port, so its listener sees nothing.

#include <cstdint>

#include "platform/result.h"

namespace tavrel::platform {

// True when a TCP socket listens on `port` at any local address, IPv4 or IPv6;
// an error when the table cannot be read.
Result<bool> tcp_port_has_listener(std::uint16_t port);

enum class PortHolder {
    nobody,        // no listener takes connections to 127.0.0.1:port
    process_tree,  // every such listener is this user's, held by `root` or a process descended from it
    other,         // at least one such listener is not
};

// Who would take a connection to 127.0.0.1:`port`. A program started between
// the port's choice and the App Host's own listen can hold the port; only the
// socket table, not its answer, tells it apart. An error when the table
// cannot be read.
Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root);

}  // namespace tavrel::platform
