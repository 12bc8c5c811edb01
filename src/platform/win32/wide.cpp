/*
 * Converts between UTF-8 and UTF-16 by hand. widen first passes the bytes through utf8_lossy, so
 * its decoder takes each lead byte's length as given. narrow and narrow_keeping_surrogates share
 * from_utf16, which differ only in what an unpaired surrogate becomes: U+FFFD or its own
 * three-byte form. put_utf8 writes every code point for from_utf16.
 */
#include "platform/win32/wide.h"

#include <cstdint>

#include "platform/utf8.h"

namespace tavrel::platform::win32 {
namespace {

// Picks the length from the range, e.g. U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F)
// = 0xA9.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string from_utf16(std::wstring_view s, bool keep_surrogates, bool* clean) {
    std::string out;
    out.reserve(s.size());
    bool ok = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(s[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(s[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // E.g. D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = U+1F600; ++i below skips the
                // low half.
                put_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A low surrogate alone, a high one at the end or a high one before a non-low unit; in the
        // last case the next unit is read on its own.
        if (c >= 0xD800 && c <= 0xDFFF) {
            ok = false;
            // With keep_surrogates, 0xD800 becomes ED A0 80.
            put_utf8(out, keep_surrogates ? c : 0xFFFD);
            continue;
        }
        put_utf8(out, c);
    }
    if (clean) *clean = ok;
    return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    // The loop below reads len bytes without checking them, so it depends on utf8_lossy returning
    // valid UTF-8.
    const std::string text = utf8_lossy(utf8);
    std::wstring out;
    // Each byte yields at most one unit: four bytes give a surrogate pair.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<std::uint8_t>(text[i]);
        std::uint32_t cp;
        std::size_t len;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if (b0 < 0xE0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if (b0 < 0xF0) {
            cp = b0 & 0x0F;
            len = 3;
        } else {
            cp = b0 & 0x07;
            len = 4;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        i += len;
        // E.g. U+1F600: 0xF600 gives D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

std::string narrow(std::wstring_view utf16, bool* clean) { return from_utf16(utf16, false, clean); }

std::string narrow_keeping_surrogates(std::wstring_view utf16) { return from_utf16(utf16, true, nullptr); }

}  // namespace tavrel::platform::win32
