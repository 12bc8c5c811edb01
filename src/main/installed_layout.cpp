#include "main/installed_layout.h"

#include <system_error>

#include "platform/display_path.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// "Exists" is whatever the file system gives metadata for, following links.
bool reports_metadata(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

}  // namespace

std::optional<fs::path> find_control_component(const fs::path& root) {
    fs::path folder = root / "control";
    if (!reports_metadata(folder / "python" / "bin" / "python3")) return std::nullopt;
    if (!reports_metadata(folder / "tavrel.py")) return std::nullopt;
    return folder;
}

Result<fs::path> find_node_runtime(const fs::path& root) {
    fs::path first = root / "node" / "bin" / "node";
    if (reports_metadata(first)) return first;
    fs::path second =
        root / ".." / ".." / ".." / "toolchain" / "node" / "node-v24.12.0-linux-x64" / "bin" / "node";
    if (reports_metadata(second)) return second;
    return make_error("the bundled Node runtime is missing (looked for " + platform::display_path(first) +
                      " and " + platform::display_path(second) + ")");
}

void apply_control_env(platform::Command& command, const fs::path& root) {
    command.set_env("TAVREL_NO_ACQUIRE", "1");
    // The path goes on as its own bytes, not through a text conversion.
    if (auto folder = find_control_component(root)) command.set_env("TAVREL_CONTROL_DIR", folder->native());
}

}  // namespace tavrel
