#pragma once
// The per-user folder where programs keep their local data, from the
// environment: Windows LOCALAPPDATA when it is an absolute path, else
// USERPROFILE joined with AppData and Local; POSIX XDG_DATA_HOME when it is
// absolute, else HOME, when it is absolute, joined with .local and share.

#include <filesystem>
#include <optional>

namespace tavrel::platform {

// Nothing when neither variable applies. Reads the environment at each call.
std::optional<std::filesystem::path> user_data_folder();

}  // namespace tavrel::platform
