#include "platform/data_folder.h"

#include "platform/env.h"

namespace tavrel::platform {

std::optional<std::filesystem::path> user_data_folder() {
    if (auto v = env_lookup("XDG_DATA_HOME"); v.exists()) {
        std::filesystem::path p(v.value);
        if (p.is_absolute()) return p;
    }
    if (auto v = env_lookup("HOME"); v.exists()) return std::filesystem::path(v.value) / ".local" / "share";
    return std::nullopt;
}

}  // namespace tavrel::platform
