#include "platform/port_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/posix/proc_children.h"

namespace tavrel::platform {

namespace {

// Far above the table of a busy machine; what lies past it is not read.
constexpr std::size_t kMaxTableBytes = 8 * 1024 * 1024;
constexpr std::string_view kListenState = "0A";

Result<std::string> read_table(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return make_error(std::string(path) + ": " + last_os_error_text());
    std::string text;
    char buffer[16384];
    while (text.size() < kMaxTableBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string failure = std::string(path) + ": " + last_os_error_text();
            ::close(fd);
            return make_error(failure);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string_view next_field(std::string_view& line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

struct Listener {
    std::string_view address;  // hex, as the table writes it
    unsigned long uid = 0;
    unsigned long inode = 0;
};

template <class Number>
bool parse_number(std::string_view text, Number& value, int base) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// Calls f for each listening socket on `port`. A line reads
// "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 4242 ..."
// (slot, local, remote, state, queues, timer, retransmits, uid, time-out, inode).
template <class F>
void for_each_listener(std::string_view table, std::uint16_t port, F&& f) {
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        std::string_view fields[10];
        for (auto& field : fields) field = next_field(line);
        const std::string_view local = fields[1];
        const auto colon = local.rfind(':');
        if (colon == std::string_view::npos || fields[3] != kListenState) continue;
        unsigned value = 0;
        if (!parse_number(local.substr(colon + 1), value, 16) || value != port) continue;
        Listener listener{local.substr(0, colon)};
        // A line that cannot be read leaves uid and inode at values no socket
        // of the tree has.
        if (!parse_number(fields[7], listener.uid, 10)) listener.uid = static_cast<unsigned long>(-1);
        if (!parse_number(fields[9], listener.inode, 10)) listener.inode = 0;
        f(listener);
    }
}

bool table_has_listener(std::string_view table, std::uint16_t port) {
    bool found = false;
    for_each_listener(table, port, [&found](const Listener&) { found = true; });
    return found;
}

// The addresses whose listener a connection to 127.0.0.1 can reach: the
// loopback address itself and the wildcard, also as IPv4-mapped IPv6
// addresses, and the IPv6 wildcard, which may take IPv4 too.
bool takes_ipv4_loopback(std::string_view hex) {
    constexpr std::string_view kTaking[] = {
        "0100007F",
        "00000000",
        "0000000000000000FFFF00000100007F",
        "0000000000000000FFFF000000000000",
        "00000000000000000000000000000000",
    };
    return std::find(std::begin(kTaking), std::end(kTaking), hex) != std::end(kTaking);
}

template <class F>
void for_each_number_entry(const char* folder, F&& f) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        unsigned long value = 0;
        const std::string_view name(entry->d_name);
        if (!name.empty() && parse_number(name, value, 10)) f(name, value);
    }
    ::closedir(dir);
}

// `root` and every process descended from it, from one scan of /proc.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    for_each_number_entry("/proc", [&parents](std::string_view, unsigned long pid) {
        ProcStat stat;
        if (read_proc_stat(static_cast<pid_t>(pid), stat)) parents.emplace_back(stat.pid, stat.ppid);
    });
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
        }
    }
    return tree;
}

// Removes from `inodes` every socket that a process of the tree has open.
void remove_sockets_held(pid_t root, std::vector<unsigned long>& inodes) {
    for (pid_t pid : process_tree(root)) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        for_each_number_entry(folder.c_str(), [&](std::string_view name, unsigned long) {
            char target[64];
            const std::string link = folder + "/" + std::string(name);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return;
            std::string_view text(target, static_cast<std::size_t>(n));
            if (!text.starts_with("socket:[") || !text.ends_with("]")) return;
            unsigned long inode = 0;
            if (!parse_number(text.substr(8, text.size() - 9), inode, 10)) return;
            std::erase(inodes, inode);
        });
        if (inodes.empty()) return;
    }
}

Result<std::vector<std::string>> read_tables() {
    std::vector<std::string> tables;
    std::string failure;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto table = read_table(path);
        if (!table) {
            // A system without IPv6 has no tcp6 table.
            failure = table.error();
            continue;
        }
        tables.push_back(std::move(table).value());
    }
    if (tables.empty()) return make_error(failure);
    return tables;
}

}  // namespace

Result<bool> tcp_port_has_listener(std::uint16_t port) {
    auto tables = read_tables();
    if (!tables) return make_error(tables.error());
    for (const std::string& table : tables.value()) {
        if (table_has_listener(table, port)) return true;
    }
    return false;
}

Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root) {
    auto tables = read_tables();
    if (!tables) return make_error(tables.error());
    const auto self = static_cast<unsigned long>(::geteuid());
    std::vector<unsigned long> inodes;
    bool foreign = false;
    for (const std::string& table : tables.value()) {
        for_each_listener(table, port, [&](const Listener& listener) {
            if (!takes_ipv4_loopback(listener.address)) return;
            if (listener.uid != self || listener.inode == 0) foreign = true;
            else inodes.push_back(listener.inode);
        });
    }
    if (foreign) return PortHolder::other;
    if (inodes.empty()) return PortHolder::nobody;
    remove_sockets_held(static_cast<pid_t>(root), inodes);
    return inodes.empty() ? PortHolder::process_tree : PortHolder::other;
}

}  // namespace tavrel::platform
