/*
 * Copies the static catalogue into owned manifests, each with a "default" set and one permission
 * entry per catalogue entry, and returns an authority with empty grants.
 */
#include "context/permission_catalogue.h"

namespace tavrel {

PermissionAuthority build_permission_authority(std::span<const PermissionCatalogueManifest> catalogue) {
    std::map<std::string, PermissionManifest, std::less<>> manifests;
    for (const PermissionCatalogueManifest& source : catalogue) {
        PermissionManifest manifest;
        manifest.default_set.identifier = "default";
        manifest.default_set.members.assign(source.default_members.begin(), source.default_members.end());
        for (const PermissionCatalogueEntry& e : source.entries) {
            PermissionEntry entry;
            entry.identifier = std::string(e.identifier);
            (e.allow ? entry.allowed_commands : entry.denied_commands).emplace_back(e.command);
            // A repeated identifier replaces the earlier entry rather than merging.
            manifest.permissions.insert_or_assign(std::string(e.identifier), std::move(entry));
        }
        manifests.insert_or_assign(std::string(source.name), std::move(manifest));
    }
    return PermissionAuthority(std::move(manifests), ResolvedGrants{});
}

}  // namespace tavrel
