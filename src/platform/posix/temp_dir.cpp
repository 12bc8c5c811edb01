#include "platform/temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "platform/os_error.h"

namespace tavrel::platform {

std::filesystem::path temp_dir() {
    std::error_code ec;
    // TMPDIR when it names a folder, else /tmp.
    auto path = std::filesystem::temp_directory_path(ec);
    if (ec) return "/tmp";
    return path;
}

Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix) {
    std::string pattern = (temp_dir() / (std::string(prefix) + "XXXXXX")).native();
    // mkdtemp creates the folder with mode 0700, and fails when the name exists.
    if (::mkdtemp(pattern.data()) == nullptr) return make_error(last_os_error_text());
    return std::filesystem::path(pattern);
}

}  // namespace tavrel::platform
