#include "platform/data_folder.h"

#include "platform/env.h"

namespace tavrel::platform {

std::optional<std::filesystem::path> user_data_folder() {
    if (auto v = env_lookup("XDG_DATA_HOME"); v.exists()) {
        std::filesystem::path p(v.value);
        if (p.is_absolute()) return p;
    }
    // An empty or relative HOME would put the data folder below the current
    // folder, which may be anyone's: it counts as unset.
    if (auto v = env_lookup("HOME"); v.exists()) {
        std::filesystem::path p(v.value);
        if (p.is_absolute()) return p / ".local" / "share";
    }
    return std::nullopt;
}

}  // namespace tavrel::platform
