#include "platform/temp_dir.h"

#include <system_error>

namespace tavrel::platform {

std::filesystem::path temp_dir() {
    std::error_code ec;
    // TMPDIR when it names a folder, else /tmp.
    auto path = std::filesystem::temp_directory_path(ec);
    if (ec) return "/tmp";
    return path;
}

}  // namespace tavrel::platform
