/*
 * Records a Command's environment edits; setting a name again replaces its value in place, and
 * each removal is stored once.
 */
#include "platform/process.h"

namespace tavrel::platform {

void Command::set_env(std::string name, std::string value) {
    for (auto& [k, v] : env) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    // A new name is appended, so the order of first setting is kept.
    env.emplace_back(std::move(name), std::move(value));
}

void Command::remove_env(std::string name) {
    for (const auto& removed : env_removed)
        if (removed == name) return;
    env_removed.push_back(std::move(name));
}

// Looks only at set values, not at removals; nullptr when the name was never set.
const std::string* Command::env_value(std::string_view name) const {
    for (const auto& [k, v] : env)
        if (k == name) return &v;
    return nullptr;
}

}  // namespace tavrel::platform
