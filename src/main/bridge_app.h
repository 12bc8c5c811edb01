#pragma once
// The running application as the shell bridge and the update flow see it.

#include <memory>

#include "framework/app.h"
#include "updater/shell_bridge.h"

namespace tavrel {

std::shared_ptr<BridgeApp> make_bridge_app(AppHandle app);

}  // namespace tavrel
