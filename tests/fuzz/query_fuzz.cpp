// query_param and sanitize_notify_text on any target and name: the result is
// valid UTF-8 with no control character and no more characters than allowed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "shell/notify_text.h"
#include "shell/query_param.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // "name NUL target"; without a NUL the name is "title".
    std::string_view name = "title";
    std::string_view target = input;
    if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
        name = input.substr(0, nul);
        target = input.substr(nul + 1);
    }
    // Raw bytes, not only decoded values, are sanitised safely too.
    const std::string raw = tavrel::sanitize_notify_text(target, 300);
    require(tavrel::platform::is_valid_utf8(raw) && characters(raw) <= 300 && !has_control(raw));

    const auto value = tavrel::query_param(target, name);
    if (!value) return 0;
    require(target.find('?') != std::string_view::npos);
    require(tavrel::platform::is_valid_utf8(*value));
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{120}, std::size_t{300}}) {
        const std::string text = tavrel::sanitize_notify_text(*value, limit);
        require(tavrel::platform::is_valid_utf8(text));
        require(characters(text) <= limit);
        require(!has_control(text));
    }
    return 0;
}
