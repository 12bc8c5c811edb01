#pragma once
// Paths made from UTF-8 text and given back as UTF-8 text. Every path the
// program takes from text (an environment variable, a setting, a built-in
// root, a file name read back) goes through here: the standard library's
// own conversion from std::string uses the ANSI code page on Windows.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::platform {

// On POSIX the bytes as they are; on Windows UTF-8 decoded to UTF-16
// (invalid bytes become U+FFFD).
std::filesystem::path path_from_utf8(std::string_view text);

// On POSIX the bytes as they are; on Windows UTF-16 encoded as UTF-8 (an
// unpaired surrogate becomes U+FFFD).
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace tavrel::platform
