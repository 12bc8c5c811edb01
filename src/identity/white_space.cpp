#include "identity/white_space.h"

#include <cstdint>

namespace tavrel {

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
    // Every non-ASCII white-space character is two or three bytes long.
    std::size_t len;
    char32_t c;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else {
        return 0;
    }
    if (pos + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t b = byte(pos + k);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms decode to values below their length's range; none of
    // those is a non-ASCII white-space character, so they fail the test.
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800)) return 0;
    return is_unicode_white_space(c) ? len : 0;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::size_t n = white_space_length_at(text, pos);
        if (n == 0) break;
        pos += n;
    }
    return pos;
}

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(skip_white_space(text, 0));
    // Walking forward keeps multi-byte characters whole; the end is just past
    // the last character that is not white space.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = white_space_length_at(text, i)) {
            i += n;
        } else {
            end = ++i;
        }
    }
    return text.substr(0, end);
}

}  // namespace tavrel
