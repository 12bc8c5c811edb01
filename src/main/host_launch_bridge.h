#pragma once
// Starts the shell bridge before the App Host, so that the App Host can be
// told where it listens.

#include <optional>

#include "framework/app.h"
#include "main/host_launch.h"

namespace tavrel {

// The bridge's address and token, or nothing when it cannot listen (which is
// not an error: the App Host then runs without it).
std::optional<BridgeEndpoint> start_shell_bridge(const AppHandle& app);

}  // namespace tavrel
