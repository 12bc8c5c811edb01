#pragma once
// The names of the installed programs, as they are laid out on this system.
// Every path is relative, made of separate components.

#include <filesystem>

namespace tavrel::platform {

// The private Node runtime under the resource root.
std::filesystem::path node_runtime_in_layout();
// The development Node runtime under toolchain/node of the source checkout.
std::filesystem::path development_node_runtime();
// The control component's own Python under its folder.
std::filesystem::path control_python_in_layout();
// The window back end: a library beside the executable, loaded while the
// program runs.
std::filesystem::path window_backend_file_name();
// The file name a downloaded installer is written as.
std::filesystem::path installer_file_name();

}  // namespace tavrel::platform
