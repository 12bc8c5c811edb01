#include "platform/port_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/posix/port_holder.h"
#include "platform/posix/proc_children.h"

namespace tavrel::platform {

namespace {

constexpr std::string_view kListenState = "0A";
// A table is read this much at a time, and only the rows of one port are
// kept: however many sockets the system holds (80,000 listeners make a table
// of 12 MB), the reader's memory stays the same.
constexpr std::size_t kReadPiece = 64 * 1024;
// Far longer than any row the kernel writes; a longer one is passed over.
constexpr std::size_t kMaxRowBytes = 4096;

template <class Number>
bool parse_number(std::string_view text, Number& value, int base) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// Fields are parted by blanks in the socket tables, by tabs in a process's status.
std::string_view next_field(std::string_view& line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

struct Listener {
    std::string_view address;  // hex, as the table writes it
    bool owner_read = false;   // uid and inode could both be read
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// A row reads
// "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 4242 ..."
// (slot, local, remote, state, queues, timer, retransmits, uid, time-out, inode).
bool listener_on_port(std::string_view line, std::uint16_t port, Listener& listener) {
    std::string_view fields[10];
    for (auto& field : fields) field = next_field(line);
    const std::string_view local = fields[1];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos || fields[3] != kListenState) return false;
    unsigned value = 0;
    if (!parse_number(local.substr(colon + 1), value, 16) || value != port) return false;
    listener.address = local.substr(0, colon);
    listener.owner_read = parse_number(fields[7], listener.uid, 10) && parse_number(fields[9], listener.inode, 10) &&
                          listener.inode != 0;
    return true;
}

// Calls f for each listening socket on `port` in the table at `path`, read a
// piece at a time. False when the table does not exist; an error when it
// cannot be read to its end.
template <class F>
Result<bool> for_each_listener_in(const std::string& path, std::uint16_t port, F&& f) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return false;
    if (fd < 0) return make_error(path + ": " + last_os_error_text());
    std::string piece(kReadPiece, '\0');
    std::string row;  // a row that goes on in the next piece
    bool overlong = false;
    auto take = [&](std::string_view line) {
        Listener listener;
        if (listener_on_port(line, port, listener)) f(listener);
    };
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string failure = path + ": " + last_os_error_text();
            ::close(fd);
            return make_error(failure);
        }
        if (n == 0) break;
        std::string_view rest(piece.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view part = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            overlong = overlong || row.size() + part.size() > kMaxRowBytes;
            if (!overlong) row.append(part);
            if (end == std::string_view::npos) break;
            if (!overlong) take(row);
            row.clear();
            overlong = false;
        }
    }
    ::close(fd);
    if (!overlong && !row.empty()) take(row);
    return true;
}

// A listening socket as the kernel's socket diagnostics tell it.
struct DiagnosedListener {
    std::string address;  // hex, as the table writes it
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// An address as the table writes it: each 32-bit word of the address, as it
// lies in memory, in upper-case hexadecimal.
std::string table_address(const std::uint32_t* words, int count) {
    std::string text;
    char word[9];
    for (int i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(words[i]));
        text += word;
    }
    return text;
}

// The listening TCP sockets on `port`, asked of the kernel's socket
// diagnostics, which list listeners alone.
Result<std::vector<DiagnosedListener>> diagnosed_listeners(std::uint16_t port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return make_error("sock_diag: " + last_os_error_text());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The kernel answers at once; the bound is for a kernel that does not.
    const timeval bound{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0)
        return make_error("sock_diag: " + last_os_error_text());
    std::vector<DiagnosedListener> found;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = static_cast<std::uint8_t>(family);
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = 1u << TCP_LISTEN;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return make_error("sock_diag: " + last_os_error_text());
        bool done = false;
        alignas(nlmsghdr) char buffer[16384];
        while (!done) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return make_error("sock_diag: " + (n < 0 ? last_os_error_text() : std::string("no answer")));
            int left = static_cast<int>(n);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
                 message = NLMSG_NEXT(message, left)) {
                if (message->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    // No IPv6 here: nothing listens on it.
                    if (family == AF_INET6 && error->error == -EAFNOSUPPORT) {
                        done = true;
                        break;
                    }
                    return make_error("sock_diag: " + os_error_text(-error->error));
                }
                if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
                found.push_back({table_address(reinterpret_cast<const std::uint32_t*>(socket->id.idiag_src),
                                               family == AF_INET ? 1 : 4),
                                 socket->idiag_uid, socket->idiag_inode});
            }
        }
    }
    return found;
}

// Calls f for each listening socket on `port`: from the socket diagnostics
// when `diagnostics` is set and the kernel gives them, else from the tables.
// The tables list every socket of the system, which on a busy machine (tens
// of thousands of connections) take far longer to read.
template <class F>
Result<void> for_each_listener(std::uint16_t port, const std::vector<std::string>& tables, bool diagnostics,
                               F&& f) {
    if (diagnostics) {
        if (auto diagnosed = diagnosed_listeners(port)) {
            for (const DiagnosedListener& socket : diagnosed.value())
                f(Listener{socket.address, socket.inode != 0, socket.uid, socket.inode});
            return {};
        }
    }
    bool any_table = false;
    for (const std::string& path : tables) {
        auto read = for_each_listener_in(path, port, f);
        if (!read) return make_error(read.error());
        any_table = any_table || read.value();
    }
    if (!any_table) return make_error("no socket table to read at " + tables.front());
    return {};
}

// How specific a listener's address is for a connection to 127.0.0.1: the
// kernel hands it to a listener on that address before one on the IPv4
// wildcard, and to either (also in IPv4-mapped IPv6 form) before one on the
// IPv6 wildcard. Any other address takes no such connection.
enum Specificity { kLoopback, kIpv4Wildcard, kIpv6Wildcard, kNotTaking };

Specificity specificity(std::string_view hex) {
    if (hex == "0100007F" || hex == "0000000000000000FFFF00000100007F") return kLoopback;
    if (hex == "00000000" || hex == "0000000000000000FFFF000000000000") return kIpv4Wildcard;
    if (hex == "00000000000000000000000000000000") return kIpv6Wildcard;
    return kNotTaking;
}

// The listeners of one specificity, as far as the table tells them.
struct Candidates {
    bool foreign = false;                // another user's socket
    bool owner_unread = false;           // a row whose owner could not be read
    std::vector<unsigned long> inodes;   // this user's sockets
    bool empty() const { return !foreign && !owner_unread && inodes.empty(); }
};
using CandidatesBySpecificity = std::array<Candidates, kNotTaking>;

Result<CandidatesBySpecificity> loopback_candidates(std::uint16_t port, const PortHolderSources& sources) {
    const auto self = static_cast<unsigned long>(::geteuid());
    CandidatesBySpecificity found;
    auto read = for_each_listener(port, sources.tables, sources.socket_diagnostics, [&](const Listener& listener) {
        const Specificity level = specificity(listener.address);
        if (level == kNotTaking) return;
        Candidates& at = found[level];
        if (!listener.owner_read) at.owner_unread = true;
        else if (listener.uid != self) at.foreign = true;
        else at.inodes.push_back(listener.inode);
    });
    if (!read) return make_error(read.error());
    return found;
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

std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> processes;
    for_each_number_entry("/proc", [&processes](std::string_view, unsigned long pid) {
        ProcStat stat;
        if (read_proc_stat(static_cast<pid_t>(pid), stat)) processes.push_back(stat);
    });
    return processes;
}

// `root` and every process descended from it.
std::vector<pid_t> process_tree(pid_t root, const std::vector<ProcStat>& processes) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const ProcStat& process : processes) {
            if (process.ppid == tree[i] && std::find(tree.begin(), tree.end(), process.pid) == tree.end())
                tree.push_back(process.pid);
        }
    }
    return tree;
}

// Whether any of the process's user ids (real, effective, saved, file
// system) is `uid`: such a process can hold a socket this user made.
bool process_of_user(pid_t pid, uid_t uid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
        if (size == sizeof buffer) break;
    }
    ::close(fd);
    std::string_view text(buffer, size);
    const auto at = text.find("\nUid:");
    if (at == std::string_view::npos) return false;
    std::string_view line = text.substr(at + 5);
    line = line.substr(0, line.find('\n'));
    for (int i = 0; i < 4; ++i) {
        unsigned long value = 0;
        if (parse_number(next_field(line), value, 10) && value == uid) return true;
    }
    return false;
}

enum class Descriptors { read, gone, unreadable };

// Removes from `inodes` every socket that the process has open.
Descriptors remove_sockets_held(pid_t pid, std::vector<unsigned long>& inodes, const PortHolderSources& sources) {
    if (sources.descriptors_hidden && sources.descriptors_hidden(pid)) return Descriptors::unreadable;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return errno == ENOENT || errno == ESRCH ? Descriptors::gone : Descriptors::unreadable;
    Descriptors outcome = Descriptors::read;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n < 0 && errno != ENOENT) outcome = Descriptors::unreadable;
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        std::string_view text(target, static_cast<std::size_t>(n));
        if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
        unsigned long inode = 0;
        if (parse_number(text.substr(8, text.size() - 9), inode, 10)) std::erase(inodes, inode);
    }
    ::closedir(dir);
    return outcome;
}

// Whose are the listeners of the most specific kind? Another user's socket
// is proven another's. One of this user's is the tree's when a process of the
// tree holds it. It is proven another's only when no process of the tree
// holds it while every descriptor of the tree could be read, and then either
// another process of this user is seen to hold it, or every descriptor of
// this user's processes could be read. Anything short of that cannot tell.
PortHolder judge(const Candidates& candidates, bool on_ipv6_wildcard, pid_t root, const PortHolderSources& sources) {
    const PortHolder anothers = on_ipv6_wildcard ? PortHolder::other_on_wildcard : PortHolder::other;
    if (candidates.foreign) return anothers;
    if (candidates.owner_unread) return PortHolder::cannot_tell;
    std::vector<unsigned long> inodes = candidates.inodes;
    const std::vector<ProcStat> processes = all_processes();
    const std::vector<pid_t> tree = process_tree(root, processes);
    bool unreadable = false;
    for (pid_t pid : tree) {
        if (remove_sockets_held(pid, inodes, sources) == Descriptors::unreadable) unreadable = true;
        if (inodes.empty()) return PortHolder::process_tree;
    }
    if (unreadable) return PortHolder::cannot_tell;
    const uid_t self = ::geteuid();
    const std::size_t outside_the_tree = inodes.size();
    for (const ProcStat& process : processes) {
        if (std::find(tree.begin(), tree.end(), process.pid) != tree.end()) continue;
        if (!process_of_user(process.pid, self)) continue;
        if (remove_sockets_held(process.pid, inodes, sources) == Descriptors::unreadable) unreadable = true;
    }
    const bool seen_elsewhere = inodes.size() < outside_the_tree;
    return seen_elsewhere || !unreadable ? anothers : PortHolder::cannot_tell;
}

}  // namespace

Result<bool> tcp_port_has_listener(std::uint16_t port) {
    bool found = false;
    auto read = for_each_listener(port, PortHolderSources{}.tables, true, [&found](const Listener&) { found = true; });
    if (!read) return make_error(read.error());
    return found;
}

Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root, const PortHolderSources& sources) {
    auto candidates = loopback_candidates(port, sources);
    if (!candidates) return make_error(candidates.error());
    for (int level = kLoopback; level < kNotTaking; ++level) {
        const Candidates& at = candidates.value()[level];
        if (!at.empty()) return judge(at, level == kIpv6Wildcard, static_cast<pid_t>(root), sources);
    }
    return PortHolder::nobody;
}

Result<PortHolder> loopback_port_holder(std::uint16_t port, std::int64_t root) {
    PortHolderSources sources;
    sources.socket_diagnostics = true;
    return loopback_port_holder(port, root, sources);
}

}  // namespace tavrel::platform
