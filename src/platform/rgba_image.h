#pragma once
// An image as four bytes per pixel (red, green, blue, alpha), rows top to bottom.

#include <cstdint>
#include <vector>

namespace tavrel::platform {

struct RgbaImage {
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace tavrel::platform
