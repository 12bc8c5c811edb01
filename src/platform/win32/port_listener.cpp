#include "platform/port_listener.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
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

// Calls f with the owning process of each listener on `port` that a
// connection to 127.0.0.1 can reach.
template <class Table, class Taking, class F>
void for_each_owner(const std::vector<unsigned char>& bytes, std::uint16_t port, Taking&& takes_loopback, F&& f) {
    if (bytes.size() < sizeof(DWORD)) return;
    const auto* table = reinterpret_cast<const Table*>(bytes.data());
    const std::size_t room = (bytes.size() - offsetof(Table, table)) / sizeof(table->table[0]);
    const std::size_t count = table->dwNumEntries < room ? table->dwNumEntries : room;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && takes_loopback(row)) f(row.dwOwningPid);
    }
}

bool v4_takes_loopback(const MIB_TCPROW_OWNER_PID& row) {
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    return row.dwLocalAddr == loopback || row.dwLocalAddr == htonl(INADDR_ANY);
}

// The IPv6 wildcard may take IPv4 too; so may an IPv4-mapped loopback or wildcard.
bool v6_takes_loopback(const MIB_TCP6ROW_OWNER_PID& row) {
    static const unsigned char kAny[16] = {};
    static const unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    static const unsigned char kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    for (const unsigned char* taking : {kAny, kMappedLoopback, kMappedAny}) {
        if (std::memcmp(row.ucLocalAddr, taking, 16) == 0) return true;
    }
    return false;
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


Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root) {
    auto v4 = listener_table(AF_INET);
    if (!v4) return make_error(v4.error());
    std::vector<DWORD> owners;
    auto note = [&owners](DWORD pid) { owners.push_back(pid); };
    for_each_owner<MIB_TCPTABLE_OWNER_PID>(v4.value(), port, v4_takes_loopback, note);
    if (auto v6 = listener_table(AF_INET6); v6.ok()) {
        for_each_owner<MIB_TCP6TABLE_OWNER_PID>(v6.value(), port, v6_takes_loopback, note);
    }
    if (owners.empty()) return PortHolder::nobody;
    // Some systems (Wine among them) fill in no owner: the table then cannot tell.
    if (std::find(owners.begin(), owners.end(), DWORD{0}) != owners.end())
        return make_error("the system's socket table names no owner of the listener on port " + std::to_string(port));
    auto tree = process_tree(static_cast<DWORD>(root));
    if (!tree) return make_error(tree.error());
    for (DWORD owner : owners) {
        if (std::find(tree->begin(), tree->end(), owner) == tree->end()) return PortHolder::other;
    }
    return PortHolder::process_tree;
}

}  // namespace tavrel::platform
