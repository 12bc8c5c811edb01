#include "main/resource_root.h"

#include "platform/path_text.h"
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
        return platform::path_from_utf8(strip_verbatim_prefix(platform::path_to_utf8(resource_folder.value())));
    }
    return development_root;
}

std::filesystem::path development_root() { return platform::path_from_utf8(TAVREL_SOURCE_ROOT); }

}  // namespace tavrel
