#pragma once
// The pixels of a loaded icon as RGBA.

#include <windows.h>

#include <optional>

#include "platform/rgba_image.h"

namespace tavrel::platform::win32 {

// Reads `icon` at width x height (the size it was loaded at) and destroys
// it, also when reading fails. An image whose alpha bytes are all zero takes
// its alpha from the mask: 255 where the mask is black, 0 elsewhere.
std::optional<RgbaImage> take_icon_pixels(HICON icon, int width, int height);

}  // namespace tavrel::platform::win32
