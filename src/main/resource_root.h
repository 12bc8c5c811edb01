#pragma once
// Where the installed resources are: beside the executable when the App Host
// entry is there, else the development root fixed at build time.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/verbatim_path.h"

namespace tavrel {

// The verbatim-prefix rule of the resource folder's text.
using platform::strip_verbatim_prefix;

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
