#include "platform/held_folder.h"

#include "platform/private_dir.h"

namespace tavrel::platform {

// The folder is checked and then used by its name.
Result<std::filesystem::path> hold_private_dir(const std::filesystem::path& dir) {
    if (auto checked = make_or_check_private_dir(dir); !checked) return make_error(checked.error());
    return dir;
}

}  // namespace tavrel::platform
