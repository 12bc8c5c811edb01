#pragma once
// An image as four bytes per pixel (red, green, blue, alpha), rows top to bottom.

#include "platform/rgba_image.h"

namespace tavrel {

using platform::RgbaImage;

}  // namespace tavrel
