#include "platform/port_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/os_error.h"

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

// "  0: 0100007F:1F90 00000000:0000 0A ..." (slot, local, remote, state).
bool table_has_listener(std::string_view table, std::uint16_t port) {
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        next_field(line);
        const std::string_view local = next_field(line);
        next_field(line);
        const std::string_view state = next_field(line);
        const auto colon = local.rfind(':');
        if (colon == std::string_view::npos || state != kListenState) continue;
        const std::string_view hex = local.substr(colon + 1);
        unsigned value = 0;
        const auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        if (parsed.ec == std::errc() && parsed.ptr == hex.data() + hex.size() && value == port) return true;
    }
    return false;
}

}  // namespace

Result<bool> tcp_port_has_listener(std::uint16_t port) {
    bool any_read = false;
    std::string failure;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto table = read_table(path);
        if (!table) {
            // A system without IPv6 has no tcp6 table.
            failure = table.error();
            continue;
        }
        any_read = true;
        if (table_has_listener(table.value(), port)) return true;
    }
    if (!any_read) return make_error(failure);
    return false;
}

}  // namespace tavrel::platform
