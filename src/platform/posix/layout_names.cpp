/*
 * Gives relative paths to the bundled Node and Python runtimes, a Node runtime under a development
 * toolchain folder, and the file names of the window backend and the installer.
 */
#include "platform/layout_names.h"

namespace tavrel::platform {

std::filesystem::path node_runtime_in_layout() { return std::filesystem::path("node") / "bin" / "node"; }

std::filesystem::path development_node_runtime() {
    return std::filesystem::path("toolchain") / "node" / "node-v24.12.0-linux-x64" / "bin" / "node";
}

std::filesystem::path control_python_in_layout() { return std::filesystem::path("python") / "bin" / "python3"; }

std::filesystem::path window_backend_file_name() { return "tavrel-window.so"; }

std::filesystem::path installer_file_name() { return "installer"; }

}  // namespace tavrel::platform
