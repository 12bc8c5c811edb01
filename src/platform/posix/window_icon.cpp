/*
 * Builds the default window icon at the large icon size from the icon images compiled into the
 * program.
 */
#include "platform/window_icon.h"

#include "platform/icon_metrics.h"
#include "platform/posix/app_icon.h"

namespace tavrel::platform {

std::optional<RgbaImage> default_window_icon_image() {
    return default_window_icon(large_icon_size(), compiled_icon_images());
}

}  // namespace tavrel::platform
