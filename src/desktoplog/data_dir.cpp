#include "desktoplog/data_dir.h"

#include "platform/data_folder.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/temp_dir.h"

namespace tavrel {

std::filesystem::path data_dir() {
    using platform::env_lookup;
    // Present with any value, even an empty one, it wins unchanged.
    if (auto v = env_lookup("TAVREL_DESKTOP_DATA_DIR"); v.exists()) return platform::path_from_utf8(v.value);
    if (auto folder = platform::user_data_folder()) return *folder / "Tavrel";
    return platform::temp_dir() / "Tavrel";
}

std::filesystem::path logs_dir() { return data_dir() / "logs"; }

}  // namespace tavrel
