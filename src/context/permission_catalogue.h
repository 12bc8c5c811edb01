#pragma once
// The permission catalogue as compiled-in static data, generated at build time
// from config/permissions.json, and the access table built from it.

#include <span>
#include <string_view>

#include "context/permission_model.h"

namespace tavrel {

struct PermissionCatalogueEntry {
    std::string_view identifier;
    std::string_view command;
    bool allow;
};

struct PermissionCatalogueManifest {
    std::string_view name;
    std::span<const std::string_view> default_members;
    // Entries in identifier byte order: every "allow-" entry, then every "deny-" entry.
    std::span<const PermissionCatalogueEntry> entries;
};

// The manifests in their stored order (generated).
std::span<const PermissionCatalogueManifest> permission_catalogue();

// Every manifest of the catalogue with its default set, and no grant.
PermissionAuthority build_permission_authority(std::span<const PermissionCatalogueManifest> catalogue =
                                                   permission_catalogue());

}  // namespace tavrel
