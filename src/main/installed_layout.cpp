#include "main/installed_layout.h"

#include "main/resource_root.h"
#include "platform/display_path.h"

namespace tavrel {

namespace fs = std::filesystem;

std::optional<fs::path> find_control_component(const fs::path& root) {
    fs::path folder = root / "control";
    if (!path_exists(folder / "python" / "bin" / "python3")) return std::nullopt;
    if (!path_exists(folder / "tavrel.py")) return std::nullopt;
    return folder;
}

Result<fs::path> find_node_runtime(const fs::path& root) {
    fs::path first = root / "node" / "bin" / "node";
    if (path_exists(first)) return first;
    fs::path second =
        root / ".." / ".." / ".." / "toolchain" / "node" / "node-v24.12.0-linux-x64" / "bin" / "node";
    if (path_exists(second)) return second;
    return make_error("the bundled Node runtime is missing (looked for " + platform::display_path(first) +
                      " and " + platform::display_path(second) + ")");
}

void apply_control_env(platform::Command& command, const fs::path& root) {
    command.set_env("TAVREL_NO_ACQUIRE", "1");
    // The path goes on as its own bytes, not through a text conversion.
    if (auto folder = find_control_component(root)) command.set_env("TAVREL_CONTROL_DIR", folder->native());
}

}  // namespace tavrel
