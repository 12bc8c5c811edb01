#pragma once
// UTF-8 and UTF-16 conversions at the edge of the Windows API.

#include <string>
#include <string_view>

namespace tavrel::platform::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD; `clean`, when
// given, is set to whether there was none.
std::string narrow(std::wstring_view utf16, bool* clean = nullptr);

// UTF-16 to bytes that keep unpaired surrogates (as three-byte sequences),
// for text that is not Unicode but must not lose anything.
std::string narrow_keeping_surrogates(std::wstring_view utf16);

}  // namespace tavrel::platform::win32
