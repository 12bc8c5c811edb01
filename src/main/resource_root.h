#pragma once
// Where the installed resources are: beside the executable when the App Host
// entry is there, else the development root fixed at build time.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrel {

// Drops a Windows verbatim prefix: `\\?\UNC\server\share` gives
// `\\server\share`, `\\?\C:\x` gives `C:\x`; any other text is returned as is.
std::string strip_verbatim_prefix(std::string_view text);

// The resource folder (stripped of its verbatim prefix) when it holds
// host/server/index.mjs; otherwise the development root. Nothing is resolved.
std::filesystem::path choose_resource_root(const Result<std::filesystem::path>& resource_folder,
                                           const std::filesystem::path& development_root);

// The shell's source folder on the build machine.
std::filesystem::path development_root();

// host/server/index.mjs under a folder.
std::filesystem::path host_entry_under(const std::filesystem::path& folder);

// Whether the file system reports metadata for the path (links followed).
bool path_exists(const std::filesystem::path& path);

}  // namespace tavrel
