#pragma once
// The application context: everything about the application that is fixed
// when the program is built. Built once per start, then owned by the framework.

#include <optional>
#include <string>
#include <vector>

#include "context/app_config.h"
#include "context/asset_table.h"
#include "context/package_info.h"
#include "context/permission_model.h"
#include "context/rgba_image.h"

namespace tavrel {

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<RgbaImage> default_window_icon;
    std::optional<RgbaImage> tray_icon;
    // The framework's command check; it grants the page nothing.
    PermissionAuthority permissions;
    EmbeddedAssetTable assets;
    // Scripts of a global page interface of the plug-ins: none.
    std::optional<std::vector<std::string>> plugin_global_scripts;
};

AppContext build_app_context(EmbeddedAssetTable assets);

// The body of the context thread.
AppContext build_context_on_thread(EmbeddedAssetTable assets);

}  // namespace tavrel
