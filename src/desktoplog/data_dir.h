#pragma once
// The per-user data folder of the shell: `shell-prefs.json` and `logs`.

#include <filesystem>

namespace tavrel {

// Computed from the environment at every call; touches no file.
std::filesystem::path data_dir();
std::filesystem::path logs_dir();

}  // namespace tavrel
