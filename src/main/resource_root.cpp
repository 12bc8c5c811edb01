#include "main/resource_root.h"

#include <system_error>

#ifndef TAVREL_SOURCE_ROOT
#error "TAVREL_SOURCE_ROOT must name the development root"
#endif

namespace tavrel {

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

std::filesystem::path host_entry_under(const std::filesystem::path& folder) {
    return folder / "host" / "server" / "index.mjs";
}

std::filesystem::path choose_resource_root(const Result<std::filesystem::path>& resource_folder,
                                           const std::filesystem::path& development_root) {
    if (resource_folder.ok() && path_exists(host_entry_under(resource_folder.value()))) {
        // On POSIX a resource folder is absolute and never starts with a
        // backslash, so the rule changes nothing there.
        return std::filesystem::path(strip_verbatim_prefix(resource_folder.value().string()));
    }
    return development_root;
}

std::filesystem::path development_root() { return std::filesystem::path(TAVREL_SOURCE_ROOT); }

}  // namespace tavrel
