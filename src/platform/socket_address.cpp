/*
 * Parses numeric socket address text and formats it back. A Cursor walks the text. read_number is
 * the base reader, read_ipv4 and read_groups build on it, and read_ipv6 joins groups around "::".
 * parse adds the brackets, an optional scope and the port, and it accepts only text that is
 * consumed whole.
 */
#include <cstdio>
#include <optional>

#include "platform/socket.h"

namespace tavrel::platform {
namespace {

// A cursor over the address text; every reader leaves it unchanged when it
// finds nothing.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    bool done() const { return pos == s.size(); }
    bool peek(char c) const { return pos < s.size() && s[pos] == c; }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++pos;
        return true;
    }
};

int digit_value(char c, int radix) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return -1;
    // A digit at or above the radix ends the number, so 'a' stops a decimal read.
    return v < radix ? v : -1;
}

// Reads an unsigned number of at most `max_digits` digits (0: no limit) that
// is at most `max_value`. Leading zeros are refused when `no_leading_zero`.
std::optional<std::uint64_t> read_number(Cursor& c, int radix, std::size_t max_digits,
                                         std::uint64_t max_value, bool no_leading_zero) {
    const std::size_t start = c.pos;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (!c.done()) {
        const int d = digit_value(c.s[c.pos], radix);
        if (d < 0) break;
        // The limit stops the read before it consumes a digit, so "12345" with 4 digits reads
        // "1234" and leaves '5' to the caller.
        if (max_digits != 0 && digits == max_digits) break;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        ++digits;
        ++c.pos;
        // This is checked after each digit, so the value is caught long before it could wrap:
        // "65536" as a port fails on its last digit, and the cursor goes back.
        if (value > max_value) {
            c.pos = start;
            return std::nullopt;
        }
    }
    // "0" alone passes when leading zeros are refused; "01" does not.
    if (digits == 0 || (no_leading_zero && digits > 1 && c.s[start] == '0')) {
        c.pos = start;
        return std::nullopt;
    }
    return value;
}

// Dotted decimal: four numbers of 0 to 255 without leading zeros, which other
// parsers read as octal.
std::optional<std::array<std::uint8_t, 4>> read_ipv4(Cursor& c) {
    const std::size_t start = c.pos;
    std::array<std::uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !c.eat('.')) {
            c.pos = start;
            return std::nullopt;
        }
        const auto v = read_number(c, 10, 3, 255, true);
        if (!v) {
            c.pos = start;
            return std::nullopt;
        }
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    }
    return out;
}

// Reads up to `limit` groups of the form "h:h:h", where the last two groups
// may be written as an IPv4 address. Gives the number of groups read.
std::size_t read_groups(Cursor& c, std::span<std::uint16_t> groups, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit) {
        const std::size_t before = c.pos;
        if (n + 2 <= limit) {
            Cursor probe = c;
            if (auto v4 = read_ipv4(probe)) {
                groups[n] = static_cast<std::uint16_t>((v4->at(0) << 8) | v4->at(1));
                groups[n + 1] = static_cast<std::uint16_t>((v4->at(2) << 8) | v4->at(3));
                c = probe;
                return n + 2;
            }
        }
        const auto g = read_number(c, 16, 4, 0xffff, false);
        if (!g) {
            // For "1::2" the head reads 1, eats one ':' and fails on the second; stepping back
            // leaves "::" whole for read_ipv6 to check.
            c.pos = before;
            // A group separator was eaten for a group that is not there.
            if (n > 0) c.pos = before - 1;
            return n;
        }
        groups[n++] = static_cast<std::uint16_t>(*g);
        // A full set of groups stops before any further ':' is eaten.
        if (n == limit) return n;
        if (!c.eat(':')) return n;
    }
    return n;
}

std::optional<std::array<std::uint8_t, 16>> read_ipv6(Cursor& c) {
    const std::size_t start = c.pos;
    std::array<std::uint16_t, 8> head{};
    std::array<std::uint16_t, 8> tail{};
    const std::size_t head_n = read_groups(c, head, 8);
    std::size_t tail_n = 0;
    // For "1::2" the tail may hold at most 6 groups; it reads 2, and the result is
    // 1,0,0,0,0,0,0,2.
    if (head_n < 8) {
        if (!c.eat(':') || !c.eat(':')) {
            c.pos = start;
            return std::nullopt;
        }
        // "::" stands for at least one zero group.
        tail_n = read_groups(c, tail, 7 - head_n);
    }
    std::array<std::uint8_t, 16> out{};
    std::array<std::uint16_t, 8> all{};
    for (std::size_t i = 0; i < head_n; ++i) all[i] = head[i];
    // Tail groups are right-aligned, and the zeros of "::" fill the gap between head and tail.
    for (std::size_t i = 0; i < tail_n; ++i) all[8 - tail_n + i] = tail[i];
    for (std::size_t i = 0; i < 8; ++i) {
        // Each group is stored high byte first.
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
    }
    return out;
}

std::optional<std::uint16_t> read_port(Cursor& c) {
    if (!c.eat(':')) return std::nullopt;
    const auto v = read_number(c, 10, 0, 0xffff, false);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<SocketAddress> parse(std::string_view text) {
    Cursor c{text};
    SocketAddress addr;
    if (c.eat('[')) {
        const auto ip = read_ipv6(c);
        if (!ip) return std::nullopt;
        addr.v6 = true;
        addr.ip = *ip;
        if (c.eat('%')) {
            // The scope is decimal and must fit 32 bits.
            const auto scope = read_number(c, 10, 0, 0xffffffffULL, false);
            if (!scope) return std::nullopt;
            addr.scope_id = static_cast<std::uint32_t>(*scope);
        }
        if (!c.eat(']')) return std::nullopt;
    } else {
        const auto ip = read_ipv4(c);
        if (!ip) return std::nullopt;
        std::copy(ip->begin(), ip->end(), addr.ip.begin());
    }
    const auto port = read_port(c);
    if (!port || !c.done()) return std::nullopt;
    addr.port = *port;
    return addr;
}

}  // namespace

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
    SocketAddress a;
    a.ip = {127, 0, 0, 1};
    a.port = port;
    return a;
}

std::string SocketAddress::text() const {
    char buf[96];
    if (!v6) {
        // An IPv4 address uses only the first four bytes of ip.
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
        return buf;
    }
    // Plain eight-group form; enough for messages and tests.
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i) out += ':';
        // Groups are lower-case hex without leading zeros or "::", so [::1]:80 prints as
        // [0:0:0:0:0:0:0:1]:80.
        std::snprintf(buf, sizeof buf, "%x", (ip[2 * i] << 8) | ip[2 * i + 1]);
        out += buf;
    }
    // Scope 0 is not printed, so "[::1%0]:80" prints without "%0".
    if (scope_id != 0) out += "%" + std::to_string(scope_id);
    out += "]:" + std::to_string(port);
    return out;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
    if (auto a = parse(text)) return *a;
    // Every refusal gives the same fixed text.
    return make_error(std::string(kInvalidSocketAddress));
}

}  // namespace tavrel::platform
