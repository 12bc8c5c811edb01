/*
 * Turns a loaded color icon into top-down RGBA bytes. IconParts' destructor destroys the icon and
 * the bitmaps that GetIconInfo hands back, on every return. take_icon_pixels reads the color
 * bitmap as 32-bit BGRA rows through a memory device context. If every alpha byte is zero, it
 * reads the mask bitmap the same way and derives alpha from it. Last, it swaps blue and red into
 * RGBA order.
 */
#include "platform/win32/icon_pixels.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavrel::platform::win32 {
namespace {

// Owns what GetIconInfo and LoadImageW gave, released on every road out.
struct IconParts {
    HICON icon = nullptr;
    ICONINFO info{};
    ~IconParts() {
        // GetIconInfo hands over new color and mask bitmaps that its caller must delete, so both
        // are deleted here alongside the icon.
        if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
        if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
        if (icon != nullptr) DestroyIcon(icon);
    }
};

// GetDIBits needs a device context; this memory one, compatible with the screen, is deleted when
// it leaves scope. dc is null when creation failed, which the caller checks.
struct MemoryDc {
    HDC dc = CreateCompatibleDC(nullptr);
    ~MemoryDc() {
        if (dc != nullptr) DeleteDC(dc);
    }
};

// The bitmap as 32-bit pixels (blue, green, red, alpha), rows top to bottom.
bool read_pixels(HDC dc, HBITMAP bitmap, int width, int height, std::vector<std::uint8_t>& out) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    bmi.bmiHeader.biHeight = -height;  // negative: top-down rows
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    // Zero-filled width*height*4 bytes, so a 32x32 icon gives 4096. The product is taken in
    // size_t, not int.
    out.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    // GetDIBits returns the number of rows it copied, so any count short of all rows counts as
    // failure.
    return GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &bmi, DIB_RGB_COLORS) == height;
}

}  // namespace

std::optional<RgbaImage> take_icon_pixels(HICON icon, int width, int height) {
    IconParts parts;
    // Stored before the checks so that even a rejected or null-sized request destroys the icon, as
    // the header promises.
    parts.icon = icon;
    if (icon == nullptr || width < 1 || height < 1) return std::nullopt;
    if (!GetIconInfo(icon, &parts.info)) return std::nullopt;
    if (parts.info.hbmColor == nullptr) return std::nullopt;  // a monochrome icon
    MemoryDc memory;
    if (memory.dc == nullptr) return std::nullopt;

    std::vector<std::uint8_t> pixels;
    if (!read_pixels(memory.dc, parts.info.hbmColor, width, height, pixels)) return std::nullopt;

    bool any_alpha = false;
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 0) {
            any_alpha = true;
            break;
        }
    if (!any_alpha) {
        // An image without alpha: the mask says what is transparent.
        std::vector<std::uint8_t> mask;
        if (parts.info.hbmMask == nullptr || !read_pixels(memory.dc, parts.info.hbmMask, width, height, mask))
            return std::nullopt;
        // Both buffers were assigned width*height*4 bytes; the minimum keeps the loop inside the
        // shorter one regardless.
        const std::size_t count = std::min(pixels.size(), mask.size()) / 4;
        // The first byte of each mask pixel decides: 0 (black) gives an opaque pixel (255),
        // anything else a transparent one (0).
        for (std::size_t p = 0; p < count; ++p) pixels[p * 4 + 3] = mask[p * 4] == 0 ? 255 : 0;
    }
    // BGRA to RGBA by swapping bytes 0 and 2 of each pixel, so (10,20,30,255) becomes
    // (30,20,10,255).
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);

    RgbaImage image;
    image.rgba = std::move(pixels);
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    return image;
}

}  // namespace tavrel::platform::win32
