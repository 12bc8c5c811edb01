#pragma once
// Whether a program listens on a local TCP port, read from the system's table
// of sockets: nothing connects to the port, so its listener sees nothing.

#include <cstdint>

#include "platform/result.h"

namespace tavrel::platform {

// True when a TCP socket listens on `port` at any local address, IPv4 or IPv6;
// an error when the table cannot be read.
Result<bool> tcp_port_has_listener(std::uint16_t port);

// Who holds the listener that a connection to 127.0.0.1:port reaches: the most
// specific one, on 127.0.0.1, else on 0.0.0.0 (either also in its IPv4-mapped
// IPv6 form), else on the IPv6 wildcard `::`, which takes IPv4 connections
// only when it is not IPv6-only, something the table does not show.
enum class PortHolder {
    nobody,        // no listener takes connections to 127.0.0.1:port
    process_tree,  // this user's, held by `root` or a process descended from it
    cannot_tell,   // this user's, but whether the tree holds it cannot be known
    other,         // proven another's: another user's socket, or this user's that no
                   // process of the tree holds while every one of its descriptors
                   // could be read, and that another process is seen to hold or
                   // every descriptor of this user's processes could be read
    other_on_wildcard,  // nothing more specific than another's listener on `::`,
                        // which takes the connection unless it is IPv6-only
};

// Who would take a connection to 127.0.0.1:`port`. A program started between
// the port's choice and the App Host's own listen can hold the port; only the
// socket table, not its answer, tells it apart. `root` is the top of the App
// Host's process tree. An error when the table cannot be read.
Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root);

}  // namespace tavrel::platform
