#pragma once
// The application's default window icon, taken from the icon compiled into
// the program, at the large-icon size the system reports (32 pixels square
// when it reports none).

#include <optional>

#include "platform/rgba_image.h"

namespace tavrel::platform {

// Nothing when the program carries no icon or it cannot be read.
std::optional<RgbaImage> default_window_icon_image();

}  // namespace tavrel::platform
