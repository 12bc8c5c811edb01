#pragma once
// Paths as text for people: any part that is not valid Unicode becomes U+FFFD.

#include <filesystem>
#include <string>

namespace tavrel::platform {

std::string display_path(const std::filesystem::path& path);

}  // namespace tavrel::platform
