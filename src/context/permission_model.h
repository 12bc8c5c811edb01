#pragma once
// The access table of the framework's commands: every manifest of permissions
// that a capability could grant, and the grants resolved from the capabilities.
// The application configures no capability, so the grants stay empty and every
// command a page invokes is refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::string> description;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint32_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

// std::less<> keeps the maps in byte order (std::string compares its bytes as
// unsigned) and lets lookups take a string_view.
struct PermissionManifest {
    PermissionSet default_set;
    std::optional<nlohmann::json> global_scope_schema;
    std::map<std::string, PermissionEntry, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> permission_sets;
};

// A command as the framework names it: the manifest that guards it and the
// command's own name, e.g. {"core:app", "version"} or {"notification", "notify"}.
struct CommandKey {
    std::string manifest;
    std::string command;
    auto operator<=>(const CommandKey&) const = default;
};

// Where one resolved permission applies: the window labels and, when not
// empty, the only page origins it covers.
struct CommandGrant {
    std::vector<std::string> windows;
    std::vector<std::string> origins;
};

struct ScopeValues {
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> denied;
};

struct ResolvedGrants {
    std::map<CommandKey, std::vector<CommandGrant>> allowed_commands;
    std::map<CommandKey, std::vector<CommandGrant>> denied_commands;
    std::map<CommandKey, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues, std::less<>> plugin_scopes;
};

// One call that a page makes on the framework's command channel.
struct CommandInvocation {
    std::string_view window;
    std::string_view origin;
    std::string_view manifest;
    std::string_view command;
};

class PermissionAuthority {
public:
    PermissionAuthority() = default;
    PermissionAuthority(std::map<std::string, PermissionManifest, std::less<>> manifests, ResolvedGrants grants)
        : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

    const std::map<std::string, PermissionManifest, std::less<>>& manifests() const { return manifests_; }
    const PermissionManifest* manifest(std::string_view name) const;
    const ResolvedGrants& grants() const { return grants_; }

    // The framework's command check. A command is allowed only when a resolved
    // grant covers the calling window and origin and no denial does; with the
    // empty grants of this application the answer is always false.
    bool allows(const CommandInvocation& call) const;

private:
    std::map<std::string, PermissionManifest, std::less<>> manifests_;
    ResolvedGrants grants_;
};

}  // namespace tavrel
