#include "platform/port_listener.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstddef>
#include <vector>

#include "platform/os_error.h"

namespace tavrel::platform {

namespace {

// Far above the table of a busy machine.
constexpr DWORD kMaxTableBytes = 8 * 1024 * 1024;

// The listening sockets of one address family, as the system's table holds them.
Result<std::vector<unsigned char>> listener_table(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    // The table may grow between the size query and the read: ask again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        table.resize(size);
        const DWORD rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) {
            table.resize(size);
            return table;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) return make_error("GetExtendedTcpTable: " + os_error_text(int(rc)));
        if (size > kMaxTableBytes) return make_error("GetExtendedTcpTable: the table is larger than 8 MiB");
    }
    return make_error("GetExtendedTcpTable: the table kept growing");
}

template <class Table>
bool holds_port(const std::vector<unsigned char>& bytes, std::uint16_t port) {
    if (bytes.size() < sizeof(DWORD)) return false;
    const auto* table = reinterpret_cast<const Table*>(bytes.data());
    const std::size_t room = (bytes.size() - offsetof(Table, table)) / sizeof(table->table[0]);
    const std::size_t count = table->dwNumEntries < room ? table->dwNumEntries : room;
    for (std::size_t i = 0; i < count; ++i) {
        if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return true;
    }
    return false;
}

}  // namespace

Result<bool> tcp_port_has_listener(std::uint16_t port) {
    auto v4 = listener_table(AF_INET);
    if (!v4) return make_error(v4.error());
    if (holds_port<MIB_TCPTABLE_OWNER_PID>(v4.value(), port)) return true;
    // A system without IPv6 has no such table; the IPv4 answer stands.
    auto v6 = listener_table(AF_INET6);
    return v6.ok() && holds_port<MIB_TCP6TABLE_OWNER_PID>(v6.value(), port);
}

}  // namespace tavrel::platform
