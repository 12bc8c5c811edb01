/*
 * Checks the generated permission catalogue against fixed expectations. It checks the manifest
 * order, the entry and default-set counts and the rule that turns each command into an allow- and
 * deny- identifier. It also checks the default sets in their stored order, the catalogue JSON file
 * and a list of edge cases. Every test shares one built authority, and the small helpers below
 * look up manifests and entries in it by name. The last two tests check the permission check
 * itself. The built authority refuses every command, while a hand-built authority shows that
 * window limits, origin limits and denials are read from its grants.
 */
#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/permission_catalogue.h"

namespace {

using tavrel::CommandGrant;
using tavrel::CommandInvocation;
using tavrel::CommandKey;
using tavrel::PermissionAuthority;
using tavrel::PermissionEntry;
using tavrel::PermissionManifest;

// Built once, on the first call, as a function-local static, so every test reads the same
// authority.
const PermissionAuthority& authority() {
    static const PermissionAuthority a = tavrel::build_permission_authority();
    return a;
}

const PermissionManifest& manifest(std::string_view name) {
    const PermissionManifest* m = authority().manifest(name);
    // Throws instead of returning null, so a misspelt manifest name fails the test as an exception
    // rather than as a dereference.
    if (!m) throw std::runtime_error("no manifest " + std::string(name));
    return *m;
}

const PermissionEntry* entry(std::string_view manifest_name, std::string_view id) {
    const auto& p = manifest(manifest_name).permissions;
    const auto it = p.find(id);
    // Gives nullptr for an unknown identifier, so callers can test for absence.
    return it == p.end() ? nullptr : &it->second;
}

std::vector<std::string> commands_of(const PermissionManifest& m) {
    std::vector<std::string> out;
    for (const auto& [id, e] : m.permissions)
        if (id.starts_with("allow-")) out.push_back(e.allowed_commands.at(0));
    return out;
}

bool in_default(std::string_view manifest_name, std::string_view id) {
    const auto& members = manifest(manifest_name).default_set.members;
    // Linear membership search, so the stored order of the default set does not matter here.
    return std::find(members.begin(), members.end(), id) != members.end();
}

// The thirteen manifest names in byte order. "core" comes first because it is a prefix of every
// "core:" name.
const std::vector<std::string> kOrder = {"core",          "core:app",       "core:event", "core:image", "core:menu",
                                         "core:path",     "core:resources", "core:tray",  "core:webview",
                                         "core:window",   "notification",   "shell",      "updater"};

TEST(PermissionCatalogue, ManifestsInStoredAndMapOrder) {
    std::vector<std::string> names;
    for (const auto& [name, m] : authority().manifests()) names.push_back(name);
    EXPECT_EQ(names, kOrder);
    std::vector<std::string> stored;
    // The stored catalogue must already list the manifests in the same order as the authority's
    // map yields them.
    for (const auto& m : tavrel::permission_catalogue()) stored.emplace_back(m.name);
    EXPECT_EQ(stored, kOrder);
}

TEST(PermissionCatalogue, CountsPerManifestAndInTotal) {
    struct Row {
        const char* name;
        std::size_t commands, entries, members;
    };
    // Entries are always twice the commands (one allow, one deny). core has no commands but nine
    // members, which name other manifests' defaults.
    const Row rows[] = {
        {"core", 0, 0, 9},          {"core:app", 16, 32, 8},      {"core:event", 4, 8, 4},
        {"core:image", 5, 10, 5},   {"core:menu", 22, 44, 22},    {"core:path", 8, 16, 8},
        {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},   {"core:webview", 18, 36, 4},
        {"core:window", 79, 158, 28}, {"notification", 17, 34, 17}, {"shell", 5, 10, 1},
        {"updater", 4, 8, 4},
    };
    // first_nine holds the running totals after the ninth row, core:webview. Commands are
    // 0+16+4+5+22+8+1+12+18 = 86, entries 172 and members 73.
    std::size_t commands = 0, entries = 0, members = 0, first_nine[3] = {0, 0, 0};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const PermissionManifest& m = manifest(row.name);
        EXPECT_EQ(commands_of(m).size(), row.commands);
        EXPECT_EQ(m.permissions.size(), row.entries);
        EXPECT_EQ(m.default_set.members.size(), row.members);
        // Adding core:window, notification, shell and updater gives 86+79+17+5+4 = 191 commands,
        // 382 entries and 73+28+17+1+4 = 123 members.
        commands += commands_of(m).size();
        entries += m.permissions.size();
        members += m.default_set.members.size();
        // Index 8 is the ninth row, core:webview.
        if (i == 8) first_nine[0] = commands, first_nine[1] = entries, first_nine[2] = members;
    }
    EXPECT_EQ(authority().manifests().size(), 13u);
    EXPECT_EQ(first_nine[0], 86u);
    EXPECT_EQ(first_nine[1], 172u);
    EXPECT_EQ(first_nine[2], 73u);
    EXPECT_EQ(commands, 191u);
    EXPECT_EQ(entries, 382u);
    EXPECT_EQ(members, 123u);
}

// Every manifest: two entries per command and no other, derived by the rule,
// nothing optional filled in, default sets naming "allow-" entries only.
TEST(PermissionCatalogue, EveryEntryFollowsTheRule) {
    for (const auto& [name, m] : authority().manifests()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m.default_set.identifier, "default");
        EXPECT_TRUE(m.default_set.description.empty());
        EXPECT_FALSE(m.global_scope_schema.has_value());
        EXPECT_TRUE(m.permission_sets.empty());
        for (const std::string& command : commands_of(m)) {
            SCOPED_TRACE(command);
            // The rule maps underscores to hyphens, e.g. "download_and_install" becomes
            // "allow-download-and-install" and "deny-download-and-install".
            std::string hyphens = command;
            std::replace(hyphens.begin(), hyphens.end(), '_', '-');
            const PermissionEntry* allow = entry(name, "allow-" + hyphens);
            const PermissionEntry* deny = entry(name, "deny-" + hyphens);
            // An ASSERT here ends the whole test at the first command missing either entry, not
            // just this manifest.
            ASSERT_TRUE(allow && deny);
            EXPECT_EQ(allow->identifier, "allow-" + hyphens);
            EXPECT_EQ(deny->identifier, "deny-" + hyphens);
            EXPECT_EQ(allow->allowed_commands, std::vector<std::string>{command});
            EXPECT_TRUE(allow->denied_commands.empty());
            EXPECT_EQ(deny->denied_commands, std::vector<std::string>{command});
            EXPECT_TRUE(deny->allowed_commands.empty());
            for (const PermissionEntry* e : {allow, deny}) {
                // No underscore may survive in either identifier.
                EXPECT_EQ(e->identifier.find('_'), std::string::npos);
                // Each optional field must be unset on both entries.
                EXPECT_FALSE(e->description || e->allowed_scope || e->denied_scope || e->platforms || e->version);
            }
        }
        for (const std::string& member : m.default_set.members) {
            SCOPED_TRACE(member);
            if (name == "core") {
                // Members of core are other manifests' default sets, named as
                // "<manifest>:default".
                ASSERT_TRUE(member.ends_with(":default"));
                // Eight is the length of ":default", so "core:path:default" yields "core:path".
                const std::string other = member.substr(0, member.size() - 8);
                EXPECT_NE(other, "core");
                EXPECT_NE(authority().manifest(other), nullptr);
                EXPECT_TRUE(other.starts_with("core:"));
            } else {
                EXPECT_TRUE(member.starts_with("allow-"));
                // Each member of a non-core default set must be an existing allow- entry of the
                // same manifest.
                EXPECT_NE(entry(name, member), nullptr);
            }
        }
    }
}

// The generated tables hold what the catalogue file says, with identifiers
// derived from the commands by the rule.
TEST(PermissionCatalogue, MatchesTheCatalogueFile) {
    // The macro must name a readable JSON file: nlohmann's parse throws on a missing or malformed
    // input.
    std::ifstream in(TAVREL_TEST_CATALOGUE);
    const auto doc = nlohmann::json::parse(in);
    // Checked first, so a short file cannot pass by looping over fewer manifests.
    ASSERT_EQ(doc.at("manifests").size(), 13u);
    for (const auto& m : doc.at("manifests")) {
        const std::string name = m.at("name");
        SCOPED_TRACE(name);
        // Compared in map order, so the file's command list must be in the order of the allow-
        // identifiers, not in some other order.
        EXPECT_EQ(commands_of(manifest(name)), m.at("commands").get<std::vector<std::string>>());
        // The default set must match the file's "default" array element for element.
        EXPECT_EQ(manifest(name).default_set.members, m.at("default").get<std::vector<std::string>>());
    }
}

// Every manifest's default set, member by member in its stored order (which
// is not byte order): a swap of any two members shows.
TEST(PermissionCatalogue, EveryDefaultSetInItsStoredOrder) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
        {"core",
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"allow-version", "allow-name", "allow-tavrel-version", "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
        {"core:event",
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image",
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
          "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
          "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
          "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
        {"core:path",
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
          "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"core:resources",
         {"allow-close"}},
        {"core:tray",
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:window",
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
          "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
          "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
          "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
          "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
          "allow-scene-identifier", "allow-internal-toggle-maximize"}},
        {"notification",
         {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
          "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending",
          "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch",
          "allow-list-channels", "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
        {"shell",
         {"allow-open"}},
        {"updater",
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    // Ties the table to kOrder's thirteen names by count.
    ASSERT_EQ(sets.size(), kOrder.size());
    for (const auto& [name, members] : sets) {
        SCOPED_TRACE(name);
        // Whole-vector equality, so any reordering of members fails.
        EXPECT_EQ(manifest(name).default_set.members, members);
    }
}

TEST(PermissionCatalogue, PermissionsInByteOrderDefaultSetsInStoredOrder) {
    for (const auto& [name, m] : authority().manifests()) {
        SCOPED_TRACE(name);
        std::vector<std::string> ids;
        for (const auto& [id, e] : m.permissions) ids.push_back(id);
        // Comparing as unsigned char gives byte order whatever the signedness of char.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
        }));
        // When a manifest has no deny- entries, first_deny is end and the second check below is
        // vacuously true.
        const auto first_deny = std::find_if(ids.begin(), ids.end(), [](auto& id) { return id.starts_with("deny-"); });
        // All allow- identifiers must come before all deny- ones. This holds in byte order because
        // 'a' sorts below 'd'.
        EXPECT_TRUE(std::all_of(ids.begin(), first_deny, [](auto& id) { return id.starts_with("allow-"); }));
        EXPECT_TRUE(std::all_of(first_deny, ids.end(), [](auto& id) { return id.starts_with("deny-"); }));
    }
    const auto position = [](std::string_view manifest_name, std::string_view id) {
        const auto& p = manifest(manifest_name).permissions;
        // For an identifier that is not present, find gives end, so the position equals the map's
        // size.
        return std::distance(p.begin(), p.find(id));
    };
    // A prefix sorts before its extensions ("focus" before "focusable"). '-' sorts below letters
    // ("max-size" before "maximizable"). The last allow- entry, allow-unminimize, comes just
    // before the first deny- entry.
    const std::pair<const char*, const char*> before[] = {
        {"allow-set-focus", "allow-set-focusable"},     {"allow-set-max-size", "allow-set-maximizable"},
        {"allow-set-size", "allow-set-size-constraints"}, {"allow-theme", "allow-title"},
        {"allow-title", "allow-toggle-maximize"},         {"allow-unminimize", "deny-activity-name"},
    };
    for (const auto& [a, b] : before) {
        SCOPED_TRACE(std::string(a) + " before " + b);
        EXPECT_LT(position("core:window", a), position("core:window", b));
    }
    // The framework-version command sorts between these two.
    EXPECT_LT(position("core:app", "allow-supports-multiple-windows"), position("core:app", "allow-tavrel-version"));
    // 't' sorts below 'v', so allow-tavrel-version precedes allow-version.
    EXPECT_LT(position("core:app", "allow-tavrel-version"), position("core:app", "allow-version"));

    const auto& notification = manifest("notification").default_set.members;
    EXPECT_EQ(std::vector<std::string>(notification.begin(), notification.begin() + 3),
              (std::vector<std::string>{"allow-is-permission-granted", "allow-request-permission", "allow-notify"}));
    // Plain byte order would put allow-batch first, so an unsorted result shows the members keep
    // their stored order.
    EXPECT_FALSE(std::is_sorted(notification.begin(), notification.end()));
    EXPECT_EQ(manifest("updater").default_set.members,
              (std::vector<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
    // Byte order would put core:app:default first, so this member shows the stored order is kept.
    EXPECT_EQ(manifest("core").default_set.members.front(), "core:path:default");
}

TEST(PermissionCatalogue, EdgeCases) {
    struct Case {
        const char* name;
        // Each case is a predicate, so one loop can trace and report every case by name.
        std::function<bool()> holds;
    };
    // Null-safe: a missing entry is false, and the entry must allow exactly the one command and
    // deny none.
    const auto allows_exactly = [](const char* m, const char* id, const char* command) {
        const PermissionEntry* e = entry(m, id);
        return e && e->allowed_commands == std::vector<std::string>{command} && e->denied_commands.empty();
    };
    // The mirror of allows_exactly for deny- entries.
    const auto denies_exactly = [](const char* m, const char* id, const char* command) {
        const PermissionEntry* e = entry(m, id);
        return e && e->denied_commands == std::vector<std::string>{command} && e->allowed_commands.empty();
    };
    const Case cases[] = {
        {"core has no entries and names nine other defaults",
         [] {
             const auto& m = manifest("core");
             // core holds nothing itself; all nine of its members are other core manifests'
             // defaults.
             return m.permissions.empty() && m.default_set.members.size() == 9 &&
                    std::all_of(m.default_set.members.begin(), m.default_set.members.end(),
                                [](auto& s) { return s.starts_with("core:") && s.ends_with(":default"); });
         }},
        {"no manifest single-instance", [] { return authority().manifest("single-instance") == nullptr; }},
        {"a default set's name is no manifest", [] { return authority().manifest("core:window:default") == nullptr; }},
        {"names are case-sensitive", [] { return authority().manifest("Core") == nullptr; }},
        {"the empty name is no manifest", [] { return authority().manifest("") == nullptr; }},
        {"allow-fetch-data-store-identifiers",
         [&] { return allows_exactly("core:app", "allow-fetch-data-store-identifiers", "fetch_data_store_identifiers"); }},
        {"deny-fetch-data-store-identifiers",
         [&] { return denies_exactly("core:app", "deny-fetch-data-store-identifiers", "fetch_data_store_identifiers"); }},
        {"core:resources holds allow-close and deny-close only",
         [] {
             const auto& m = manifest("core:resources");
             // count gives 0 or 1 here and is used as a truth value; the size of 2 rules out any
             // third entry.
             return m.permissions.size() == 2 && m.permissions.count("allow-close") && m.permissions.count("deny-close") &&
                    m.default_set.members == std::vector<std::string>{"allow-close"};
         }},
        {"core:webview's default set has 4 members",
         [] { return manifest("core:webview").default_set.members.size() == 4 && entry("core:webview", "allow-print"); }},
        {"allow-print is in no default set",
         [] {
             // Searches the default set of every manifest in kOrder, not only core:webview.
             return std::none_of(kOrder.begin(), kOrder.end(), [](auto& n) { return in_default(n, "allow-print"); });
         }},
        {"core:window's default holds internal-toggle-maximize, not toggle-maximize",
         [] {
             return in_default("core:window", "allow-internal-toggle-maximize") &&
                    !in_default("core:window", "allow-toggle-maximize");
         }},
        {"core:window's default holds no show, close, create or set-",
         [] {
             const auto& members = manifest("core:window").default_set.members;
             return !in_default("core:window", "allow-show") && !in_default("core:window", "allow-close") &&
                    !in_default("core:window", "allow-create") &&
                    std::none_of(members.begin(), members.end(), [](auto& s) { return s.starts_with("allow-set-"); });
         }},
        {"shell's default set is allow-open alone",
         [] { return manifest("shell").default_set.members == std::vector<std::string>{"allow-open"}; }},
        {"allow-show of core:window and of notification are two entries",
         [&] {
             // Distinct addresses show the two manifests hold separate entries for the same
             // command name.
             return entry("core:window", "allow-show") != entry("notification", "allow-show") &&
                    allows_exactly("core:window", "allow-show", "show") &&
                    allows_exactly("notification", "allow-show", "show") &&
                    denies_exactly("core:window", "deny-show", "show") &&
                    denies_exactly("notification", "deny-show", "show");
         }},
        {"deny-set-visible-on-all-workspaces",
         [&] {
             return denies_exactly("core:window", "deny-set-visible-on-all-workspaces", "set_visible_on_all_workspaces");
         }},
        {"no platform list on badge label or simple fullscreen",
         [] {
             // platforms is an unset optional for both entries.
             return !entry("core:window", "allow-set-badge-label")->platforms &&
                    !entry("core:window", "allow-set-simple-fullscreen")->platforms;
         }},
        {"allow-download-and-install keeps the underscores of its command",
         [&] { return allows_exactly("updater", "allow-download-and-install", "download_and_install"); }},
        {"an unknown identifier gives nothing", [] { return entry("core:app", "allow-fetch_data_store_identifiers") == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.holds());
    }
}

// Every command a page can name is refused: the grants are empty.
TEST(PermissionCheck, RefusesEveryCommand) {
    // The built authority carries no grants of any kind.
    EXPECT_TRUE(authority().grants().allowed_commands.empty());
    EXPECT_TRUE(authority().grants().denied_commands.empty());
    EXPECT_TRUE(authority().grants().command_scopes.empty());
    EXPECT_TRUE(authority().grants().plugin_scopes.empty());
    std::size_t checked = 0;
    for (const auto& [name, m] : authority().manifests()) {
        for (const std::string& command : commands_of(m)) {
            SCOPED_TRACE(name + " " + command);
            // An invocation is {window, origin, manifest, command}, as the cases of
            // GrantsAreConsulted show.
            EXPECT_FALSE(authority().allows({"main", "http://127.0.0.1:47831", name, command}));
            ++checked;
        }
    }
    // Must equal the 191 commands counted in CountsPerManifestAndInTotal, so no command was
    // skipped.
    EXPECT_EQ(checked, 191u);
    EXPECT_FALSE(authority().allows({"main", "http://127.0.0.1:47831", "core:app", "version"}));
    EXPECT_FALSE(authority().allows({"main", "http://127.0.0.1:47831", "notification", "notify"}));
    EXPECT_FALSE(authority().allows({"main", "http://127.0.0.1:47831", "updater", "install"}));
    // An empty origin and an unknown manifest are refused as well.
    EXPECT_FALSE(authority().allows({"main", "", "no-such-plugin", "anything"}));
}

// The check reads the grants: it is not a constant answer. A hand-built
// authority shows a grant's window and origin limits and that a denial wins.
TEST(PermissionCheck, GrantsAreConsulted) {
    tavrel::ResolvedGrants grants;
    // Keys pair a manifest with a command. A grant is {windows, origins}, and an empty origin list
    // puts no limit on the origin, as the "granted window" case shows.
    grants.allowed_commands[CommandKey{"core:app", "version"}] = {CommandGrant{{"main"}, {}}};
    grants.allowed_commands[CommandKey{"notification", "notify"}] = {CommandGrant{{"main"}, {"http://127.0.0.1:1"}}};
    grants.allowed_commands[CommandKey{"updater", "install"}] = {CommandGrant{{"main"}, {}}};
    // The same key appears in both maps, so the denial must override the grant.
    grants.denied_commands[CommandKey{"updater", "install"}] = {CommandGrant{{"main"}, {}}};
    // No manifests are given: the check reads only the grants.
    const PermissionAuthority a({}, grants);
    struct Case {
        const char* name;
        CommandInvocation call;
        bool allowed;
    };
    const Case cases[] = {
        {"granted window", {"main", "http://x", "core:app", "version"}, true},
        {"other window", {"other", "http://x", "core:app", "version"}, false},
        {"same command, other manifest", {"main", "http://x", "core:window", "version"}, false},
        {"granted origin", {"main", "http://127.0.0.1:1", "notification", "notify"}, true},
        {"other origin", {"main", "http://127.0.0.1:2", "notification", "notify"}, false},
        {"denial wins", {"main", "http://x", "updater", "install"}, false},
    };
    // Each call is traced by case name, so a failure shows which case broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(a.allows(c.call), c.allowed);
    }
}

}  // namespace
