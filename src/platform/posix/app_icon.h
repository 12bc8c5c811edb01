#pragma once
// The application icon compiled into the executable (the PNG sizes of
// icons/icon.ico as RGBA), and the image of it at one size.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/rgba_image.h"

namespace tavrel::platform {

// One square image of the compiled-in icon, RGBA rows top to bottom.
struct IconImage {
    std::uint32_t size;
    std::span<const std::uint8_t> rgba;
};

// The compiled-in images, smallest first (empty when the build had none).
std::span<const IconImage> compiled_icon_images();

// The icon at `reported` pixels square (a size below 1 counts as 32): the
// image of that size, else the next larger one scaled down (the largest one
// scaled up when none is larger). Nothing when no image was compiled in.
std::optional<RgbaImage> default_window_icon(std::int64_t reported,
                                             std::span<const IconImage> images);

}  // namespace tavrel::platform
