#pragma once
// The running application as the shell bridge and the update flow see it.

#include <future>
#include <memory>

#include "framework/app.h"
#include "updater/shell_bridge.h"

namespace tavrel {

std::shared_ptr<BridgeApp> make_bridge_app(AppHandle app);
// For a bridge that listens before the application is built: each request
// waits until the build has ended. Should the build fail, the requests are
// refused (the process is ending by then).
std::shared_ptr<BridgeApp> make_bridge_app(std::shared_future<AppHandle> app);

}  // namespace tavrel
