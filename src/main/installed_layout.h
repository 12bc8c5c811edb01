#pragma once
// Look-ups in the installed resource layout: the control component and the
// private Node runtime. Paths are only joined, never resolved: a root with
// ".." components keeps them.

#include <filesystem>
#include <optional>

#include "platform/process.h"
#include "platform/result.h"

namespace tavrel {

// root/control when it holds both python/bin/python3 and tavrel.py.
std::optional<std::filesystem::path> find_control_component(const std::filesystem::path& root);

// The installed runtime root/node/bin/node, else the development one in the
// toolchain folder three levels up; the error names both paths.
Result<std::filesystem::path> find_node_runtime(const std::filesystem::path& root);

// TAVREL_NO_ACQUIRE "1" always, and TAVREL_CONTROL_DIR when the control
// component is found. Nothing is removed from the command's environment.
void apply_control_env(platform::Command& command, const std::filesystem::path& root);

}  // namespace tavrel
