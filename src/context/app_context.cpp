/*
 * Fills the build-time application context from compiled-in values: configuration, updater
 * settings stored as plug-in JSON, the asset table, default window icon, package identity and a
 * permission authority without grants; the tray icon and plug-in global scripts stay empty.
 */
#include "context/app_context.h"

#include <stdexcept>

#include "context/app_config_values.h"
#include "context/permission_catalogue.h"
#include "platform/window_icon.h"

namespace tavrel {

AppContext build_app_context(EmbeddedAssetTable assets) {
    namespace values = app_config_values;
    AppContext context;

    context.config.product_name = values::kProductName;
    context.config.identifier = values::kIdentifier;
    context.config.frontend_dist = values::kFrontendDist;
    context.config.bundle_icons = values::bundle_icons();

    UpdaterSettings updater;
    updater.endpoints = values::updater_endpoints();
    updater.pubkey = values::kPubkey;
    updater.windows_install_mode = values::kInstallMode;
    // Kept under the key "updater" in the byte-ordered plug-in map.
    context.config.plugins.emplace("updater", updater.to_json());

    context.assets = assets;

    context.default_window_icon = platform::default_window_icon_image();

    // The package's name is the product name; kPackageName goes to package_name instead.
    context.package.name = values::kProductName;
    auto version = SemVer::parse(values::kVersion);
    // Uncaught on the context thread, this ends the process through the crash hook.
    if (!version)
        throw std::runtime_error("the compiled-in version \"" + std::string(values::kVersion) +
                                 "\" is not valid: " + version.error());
    context.package.version = std::move(*version);
    context.package.authors = values::kAuthors;
    context.package.description = values::kDescription;
    context.package.package_name = values::kPackageName;

    // Uses the compiled-in permission catalogue, the parameter's default.
    context.permissions = build_permission_authority();
    return context;
}

AppContext build_context_on_thread(EmbeddedAssetTable assets) { return build_app_context(assets); }

}  // namespace tavrel
