#pragma once
// Where loopback_port_holder reads from, so that a test can hand it a table
// of its own or make a process's descriptors unreadable.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/port_listener.h"

namespace tavrel::platform {

struct PortHolderSources {
    // Socket tables in the form of /proc/net/tcp, each read whole a piece at a
    // time; one that cannot be opened is passed over (a system without IPv6
    // has no tcp6), but not all of them.
    std::vector<std::string> tables{"/proc/net/tcp", "/proc/net/tcp6"};
    // True for a process whose descriptors are to count as unreadable, as
    // those of a process that is not dumpable, or hidden by a security
    // module, are to a program without privileges.
    std::function<bool(pid_t)> descriptors_hidden{};
    // Asks the kernel's socket diagnostics for the listening sockets before
    // the tables, which are then read only when the diagnostics cannot be
    // had. The program's own look sets it; tables a test hands in are read.
    bool socket_diagnostics = false;
};

Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root, const PortHolderSources& sources);

}  // namespace tavrel::platform
