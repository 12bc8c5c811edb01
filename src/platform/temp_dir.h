#pragma once
// The system temporary folder.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace tavrel::platform {

std::filesystem::path temp_dir();

// A new folder in the temporary folder that only the calling user can
// enter: its name is `prefix` followed by random characters. Nothing another
// user of the shared temporary folder made can stand in its place.
Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

}  // namespace tavrel::platform
