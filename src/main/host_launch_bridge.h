#pragma once
// Starts the shell bridge before the App Host, so that the App Host can be
// told where it listens.

#include <future>
#include <optional>

#include "framework/app.h"
#include "main/host_launch.h"

namespace tavrel {

// The bridge's address and token, or nothing when it cannot listen (which is
// not an error: the App Host then runs without it). It may start before the
// application is built; its requests then wait for the build.
std::optional<BridgeEndpoint> start_shell_bridge(std::shared_future<AppHandle> app);

}  // namespace tavrel
