/*
 * Answers whether a page's command call is permitted, checking denials before allowances in the
 * resolved grants.
 */
#include "context/permission_model.h"

#include <algorithm>

namespace tavrel {

namespace {

// The window must be listed exactly; an empty origin list covers any origin, e.g. windows {"main"}
// with no origins covers every call from "main".
bool covers(const CommandGrant& grant, const CommandInvocation& call) {
    const auto listed = [](const std::vector<std::string>& list, std::string_view value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    return listed(grant.windows, call.window) && (grant.origins.empty() || listed(grant.origins, call.origin));
}

bool any_covers(const std::map<CommandKey, std::vector<CommandGrant>>& table, const CommandKey& key,
                const CommandInvocation& call) {
    const auto it = table.find(key);
    if (it == table.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const CommandGrant& grant) { return covers(grant, call); });
}

}  // namespace

const PermissionManifest* PermissionAuthority::manifest(std::string_view name) const {
    const auto it = manifests_.find(name);
    return it == manifests_.end() ? nullptr : &it->second;
}

bool PermissionAuthority::allows(const CommandInvocation& call) const {
    // Empty allowances refuse every call before any key is built.
    if (grants_.allowed_commands.empty()) return false;
    const CommandKey key{std::string(call.manifest), std::string(call.command)};
    // A covering denial wins even when an allowance also covers the call.
    if (any_covers(grants_.denied_commands, key, call)) return false;
    return any_covers(grants_.allowed_commands, key, call);
}

}  // namespace tavrel
