#include "platform/port_listener.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/win32/listener_tables.h"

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

// How specific a listener's address is for a connection to 127.0.0.1: the
// system hands it to a listener on that address before one on the IPv4
// wildcard, and to either (also in IPv4-mapped IPv6 form) before one on the
// IPv6 wildcard, which takes it only when it is not IPv6-only.
enum Specificity { kLoopback, kIpv4Wildcard, kIpv6Wildcard, kNotTaking };

Specificity v4_specificity(const MIB_TCPROW_OWNER_PID& row) {
    if (row.dwLocalAddr == htonl(INADDR_LOOPBACK)) return kLoopback;
    if (row.dwLocalAddr == htonl(INADDR_ANY)) return kIpv4Wildcard;
    return kNotTaking;
}

Specificity v6_specificity(const MIB_TCP6ROW_OWNER_PID& row) {
    static const unsigned char kAny[16] = {};
    static const unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    static const unsigned char kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    if (std::memcmp(row.ucLocalAddr, kMappedLoopback, 16) == 0) return kLoopback;
    if (std::memcmp(row.ucLocalAddr, kMappedAny, 16) == 0) return kIpv4Wildcard;
    if (std::memcmp(row.ucLocalAddr, kAny, 16) == 0) return kIpv6Wildcard;
    return kNotTaking;
}

// The owning processes of the listeners on `port`, by specificity.
using OwnersBySpecificity = std::array<std::vector<DWORD>, kNotTaking>;

template <class Table, class Judge>
void add_owners(const std::vector<unsigned char>& bytes, std::uint16_t port, Judge&& specificity,
                OwnersBySpecificity& owners) {
    if (bytes.size() < sizeof(DWORD)) return;
    const auto* table = reinterpret_cast<const Table*>(bytes.data());
    const std::size_t room = (bytes.size() - offsetof(Table, table)) / sizeof(table->table[0]);
    const std::size_t count = table->dwNumEntries < room ? table->dwNumEntries : room;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        const Specificity level = specificity(row);
        if (level != kNotTaking) owners[level].push_back(row.dwOwningPid);
    }
}

// `root` and every process descended from it, from one snapshot.
Result<std::vector<DWORD>> process_tree(DWORD root) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return make_error("CreateToolhelp32Snapshot: " + last_os_error_text());
    std::vector<std::pair<DWORD, DWORD>> parents;  // (process, parent)
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        parents.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    CloseHandle(snapshot);
    std::vector<DWORD> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            // A process id of the tree that the system gave out again can name
            // a parent that was never ours; the idle process is its own parent.
            if (parent == tree[i] && pid != parent && std::find(tree.begin(), tree.end(), pid) == tree.end())
                tree.push_back(pid);
        }
    }
    return tree;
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


Result<PortHolder> loopback_port_holder_in(const ListenerTables& tables, std::uint16_t port, std::int64_t root) {
    OwnersBySpecificity owners;
    add_owners<MIB_TCPTABLE_OWNER_PID>(tables.v4, port, v4_specificity, owners);
    if (tables.v6) add_owners<MIB_TCP6TABLE_OWNER_PID>(*tables.v6, port, v6_specificity, owners);
    for (int level = kLoopback; level < kNotTaking; ++level) {
        const std::vector<DWORD>& at = owners[level];
        if (at.empty()) continue;
        auto tree = process_tree(static_cast<DWORD>(root));
        if (!tree) return make_error(tree.error());
        bool unnamed = false;
        for (DWORD owner : at) {
            if (owner == 0) unnamed = true;
            else if (std::find(tree->begin(), tree->end(), owner) == tree->end())
                return level == kIpv6Wildcard ? PortHolder::other_on_wildcard : PortHolder::other;
        }
        return unnamed ? PortHolder::cannot_tell : PortHolder::process_tree;
    }
    return PortHolder::nobody;
}

Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root) {
    ListenerTables tables;
    auto v4 = listener_table(AF_INET);
    if (!v4) return make_error(v4.error());
    tables.v4 = std::move(v4.value());
    if (auto v6 = listener_table(AF_INET6); v6.ok()) tables.v6 = std::move(v6.value());
    return loopback_port_holder_in(tables, port, root);
}

}  // namespace tavrel::platform
