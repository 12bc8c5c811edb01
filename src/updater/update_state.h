#pragma once
// Progress of the application update, shared by the shell bridge and the
// install task under one lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrel {

struct UpdateState {
    std::optional<std::string> version;
    std::optional<std::string> error;
    std::string state;  // "", "downloading", "installing", "done" or "error"
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};

struct SharedUpdateState {
    std::mutex lock;
    UpdateState record;
};

using UpdateStateHandle = std::shared_ptr<SharedUpdateState>;

UpdateStateHandle make_update_state();

// The status object; the caller holds the lock.
nlohmann::json update_status_json(const UpdateState& state);

}  // namespace tavrel
