#include "shell/notify_text.h"

#include "identity/white_space.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

// The byte length of the valid UTF-8 character at `pos` and its value.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& value) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        value = lead;
        return 1;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return length;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string sanitize_notify_text(std::string_view text, std::size_t max_chars) {
    // Invalid UTF-8 cannot reach here from the bridge; should it, each bad
    // sequence counts as one U+FFFD.
    const std::string valid = platform::utf8_lossy(text);
    std::string kept;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < valid.size() && count < max_chars;) {
        char32_t c = 0;
        const std::size_t length = decode_at(valid, pos, c);
        if (!is_control(c)) {
            kept.append(valid, pos, length);
            ++count;
        }
        pos += length;
    }
    return std::string(trim_white_space(kept));
}

}  // namespace tavrel
