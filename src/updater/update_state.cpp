/*
 * Creates the shared update record and renders one record as the bridge's status object. The
 * status object has null for an absent version or error, and "idle" for an empty state.
 */
#include "updater/update_state.h"

namespace tavrel {

UpdateStateHandle make_update_state() { return std::make_shared<SharedUpdateState>(); }

nlohmann::json update_status_json(const UpdateState& state) {
    // nlohmann::json keeps object keys in byte order.
    nlohmann::json status = nlohmann::json::object();
    status["downloaded"] = state.downloaded;
    status["error"] = state.error ? nlohmann::json(*state.error) : nlohmann::json(nullptr);
    status["state"] = state.state.empty() ? std::string("idle") : state.state;
    status["total"] = state.total;
    status["version"] = state.version ? nlohmann::json(*state.version) : nlohmann::json(nullptr);
    return status;
}

}  // namespace tavrel
