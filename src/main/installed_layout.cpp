/*
 * Finds the control component and the Node runtime under the resource root by testing whether
 * joined paths exist. It also sets the App Host command's control environment from what is found.
 */
#include "main/installed_layout.h"

#include "main/resource_root.h"
#include "platform/display_path.h"
#include "platform/layout_names.h"
#include "platform/path_text.h"

namespace tavrel {

namespace fs = std::filesystem;

std::optional<fs::path> find_control_component(const fs::path& root) {
    fs::path folder = root / "control";
    if (!path_exists(folder / platform::control_python_in_layout())) return std::nullopt;
    if (!path_exists(folder / "tavrel.py")) return std::nullopt;
    return folder;
}

Result<fs::path> find_node_runtime(const fs::path& root) {
    fs::path first = root / platform::node_runtime_in_layout();
    if (path_exists(first)) return first;
    // Three levels above the root: with root a/b/c/res this is a/b/c/res/../../../ followed by the
    // development runtime's relative path, left unresolved.
    fs::path second = root / ".." / ".." / ".." / platform::development_node_runtime();
    if (path_exists(second)) return second;
    return make_error("the bundled Node runtime is missing (looked for " + platform::display_path(first) +
                      " and " + platform::display_path(second) + ")");
}

void apply_control_env(platform::Command& command, const fs::path& root) {
    command.set_env("TAVREL_NO_ACQUIRE", "1");
    // The path goes on as its own bytes, not through a text conversion.
    if (auto folder = find_control_component(root)) command.set_env("TAVREL_CONTROL_DIR", platform::path_to_utf8(*folder));
}

}  // namespace tavrel
