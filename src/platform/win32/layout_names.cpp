/*
 * Windows names of the bundled runtimes, the window backend library and the installer, as paths
 * relative to an install layout or development tree.
 */
#include "platform/layout_names.h"

namespace tavrel::platform {

std::filesystem::path node_runtime_in_layout() { return std::filesystem::path(L"node") / L"node.exe"; }

std::filesystem::path development_node_runtime() {
    return std::filesystem::path(L"toolchain") / L"node" / L"node-v24.12.0-win-x64" / L"node.exe";
}

std::filesystem::path control_python_in_layout() { return std::filesystem::path(L"python") / L"python.exe"; }

std::filesystem::path window_backend_file_name() { return L"tavrel-window.dll"; }

std::filesystem::path installer_file_name() { return L"installer.exe"; }

}  // namespace tavrel::platform
