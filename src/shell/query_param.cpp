/*
 * Finds one key in a target's query and decodes its value. query_param walks the pairs after the
 * first "?", split at "&", and compares each raw key to the name; decode_value then turns escapes
 * and "+" into bytes and passes them through utf8_lossy.
 */
#include "shell/query_param.h"

#include "platform/utf8.h"

namespace tavrel {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two bytes after a "%" read as an unsigned hexadecimal byte: two digits,
// or a "+" sign and one digit ("%+F" is 15).
std::optional<unsigned char> escaped_byte(char first, char second) {
    // The low digit is tested first, so "%+F" needs only it, while "%4+" is no escape.
    const int low = hex_digit(second);
    if (low < 0) return std::nullopt;
    if (first == '+') return static_cast<unsigned char>(low);
    const int high = hex_digit(first);
    if (high < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

std::string decode_value(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Two bytes must follow: in "a%4" the "%4" stays as it is.
        if (c == '%' && raw.size() - i >= 3) {
            if (const auto byte = escaped_byte(raw[i + 1], raw[i + 2])) {
                bytes.push_back(static_cast<char>(*byte));
                // Together with the loop's ++i this skips both digits.
                i += 2;
                continue;
            }
        }
        // Only an unescaped "+" turns into a blank; "%2B" still gives "+".
        bytes.push_back(c == '+' ? ' ' : c);
    }
    // Escapes can make bytes that are not UTF-8, e.g. "%FF", which become U+FFFD here.
    return platform::utf8_lossy(bytes);
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // A pair without "=" never matches, and the key is compared undecoded, so "na%6De" is not
        // "name".
        if (const std::size_t eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
            return decode_value(pair.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace tavrel
