#pragma once
// The App Host's port holder judged from listener tables handed in, in the
// form GetExtendedTcpTable gives them (MIB_TCPTABLE_OWNER_PID and
// MIB_TCP6TABLE_OWNER_PID), so that a test can give rows that name owners.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/port_listener.h"

namespace tavrel::platform {

struct ListenerTables {
    std::vector<unsigned char> v4;
    std::optional<std::vector<unsigned char>> v6;  // none on a system without IPv6
};

// A listener whose row names no owner (Wine names none) cannot be told
// apart; one owned by a process outside the tree of `root` is another's.
Result<PortHolder> loopback_port_holder_in(const ListenerTables& tables, std::uint16_t port, std::int64_t root);

}  // namespace tavrel::platform
