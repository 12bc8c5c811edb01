#pragma once
// Application updates on the App Host's request: the updater with the
// endpoint override, the check, and the install task that reports through
// the shared UpdateState.

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "updater/shell_bridge.h"
#include "updater/update_state.h"
#include "updater/updater_api.h"

namespace tavrel {

inline constexpr const char* kUpdateEndpointVariable = "TAVREL_UPDATE_APP_ENDPOINT";
inline constexpr const char* kNoNewerVersion = "There is no newer version of the Tavrel app.";

// The updater for this application. TAVREL_UPDATE_APP_ENDPOINT replaces the
// configured feed when it begins with "https://", "http://127.0.0.1:" or
// "http://localhost:"; any other value is ignored.
Result<std::unique_ptr<Updater>> build_updater(BridgeApp& app);

// {"available":true,"current","notes","version"} for a newer release,
// {"available":false,"current"} without one; or the error text.
Result<nlohmann::json> check_app_update(BridgeApp& app);

// The install task: check, download with progress, signature check, then
// the installer started outside the shell and the application's exit (or,
// when that fails, the updater's own install and a restart). Every outcome is
// written into `state`.
void install_app_update(std::shared_ptr<BridgeApp> app, UpdateStateHandle state);

}  // namespace tavrel
