#pragma once
// The system temporary folder.

#include <filesystem>

namespace tavrel::platform {

std::filesystem::path temp_dir();

}  // namespace tavrel::platform
