/*
 * Builds small 4-by-4 icons from known colour pixels and a mask, passes them to take_icon_pixels
 * and checks the RGBA image that comes back. The checks cover channel order, row order, alpha kept
 * when the colour pixels carry it, alpha taken from the mask when all of it is zero, and an empty
 * result for a null icon. The last test loads the executable's default window icon and checks its
 * size against the system metrics and a few sample pixels.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win32/icon_pixels.h"
#include "platform/window_icon.h"

using namespace tavrel::platform;

namespace {

constexpr int kSize = 4;

struct Pixel {
    std::uint8_t b, g, r, a;
};

// An icon made from given colour pixels (top row first) and a mask whose
// set bits are the white (transparent) pixels.
HICON make_icon(const std::vector<Pixel>& pixels, const std::vector<bool>& white) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = kSize;
    // A negative height makes the section top-down, so pixels[0] is the top-left pixel.
    bmi.bmiHeader.biHeight = -kSize;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP color = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (color == nullptr) return nullptr;
    // Pixel's b, g, r, a order matches the byte order of a 32-bit BI_RGB pixel in memory.
    std::memcpy(bits, pixels.data(), pixels.size() * 4);
    // Monochrome rows are padded to 16 bits.
    std::vector<std::uint8_t> mask_bits(static_cast<std::size_t>(kSize) * 2, 0);
    for (int i = 0; i < kSize * kSize; ++i)
        if (white[static_cast<std::size_t>(i)]) mask_bits[(i / kSize) * 2] |= static_cast<std::uint8_t>(0x80 >> (i % kSize));
    HBITMAP mask = CreateBitmap(kSize, kSize, 1, 1, mask_bits.data());
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies the bitmaps, so they are freed here.
    DeleteObject(color);
    DeleteObject(mask);
    return icon;
}

const std::uint8_t* at(const RgbaImage& image, int x, int y) {
    // The offset is (y * width + x) * 4; for example, (3, 3) in a 4-wide image is byte 60, the
    // last pixel.
    return &image.rgba[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
}

}  // namespace

TEST(IconPixels, BlueGreenRedAlphaBecomesRgbaAndOwnAlphaIsKept) {
    std::vector<Pixel> pixels(kSize * kSize, Pixel{9, 9, 9, 200});
    pixels[0] = {1, 2, 3, 4};
    pixels[kSize * kSize - 1] = {10, 20, 30, 0};
    // The mask calls every pixel transparent; with alpha present it is not read.
    auto image = win32::take_icon_pixels(make_icon(pixels, std::vector<bool>(kSize * kSize, true)), kSize, kSize);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->height, 4u);
    ASSERT_EQ(image->rgba.size(), 64u);
    const std::uint8_t* first = at(*image, 0, 0);
    // Stored as b=1, g=2, r=3, a=4, the first pixel comes back as r, g, b, a = 3, 2, 1, 4.
    EXPECT_EQ((std::vector<int>{first[0], first[1], first[2], first[3]}), (std::vector<int>{3, 2, 1, 4}));
    const std::uint8_t* last = at(*image, 3, 3);
    EXPECT_EQ((std::vector<int>{last[0], last[1], last[2], last[3]}), (std::vector<int>{30, 20, 10, 0}))
        << "rows run top to bottom";
    EXPECT_EQ(at(*image, 1, 0)[3], 200);
}

TEST(IconPixels, AllZeroAlphaTakesItsAlphaFromTheMask) {
    std::vector<Pixel> pixels(kSize * kSize, Pixel{50, 60, 70, 0});
    std::vector<bool> white(kSize * kSize, false);
    white[1] = true;             // top row, second pixel
    white[kSize * 2 + 3] = true;  // third row, last pixel
    auto image = win32::take_icon_pixels(make_icon(pixels, white), kSize, kSize);
    ASSERT_TRUE(image);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            const std::uint8_t* p = at(*image, x, y);
            // Alpha is 0 where the mask bit is set and 255 elsewhere, while the colour bytes are
            // still reordered, with red 70 first and blue 50 third.
            EXPECT_EQ(p[3], white[static_cast<std::size_t>(y * kSize + x)] ? 0 : 255);
            EXPECT_EQ(p[0], 70);
            EXPECT_EQ(p[2], 50);
        }
}

TEST(IconPixels, NoIconGivesNothing) { EXPECT_FALSE(win32::take_icon_pixels(nullptr, 32, 32)); }

// The road from the executable's icon group: the system's large-icon size,
// and the mark of the application icon (a white T on indigo, transparent
// rounded corners).
TEST(WindowIcon, LoadedFromTheExecutablesIconGroup) {
    int size = GetSystemMetrics(SM_CXICON);
    // A metric below 1 falls back to 32, matching the expected height below.
    if (size < 1) size = 32;
    auto icon = default_window_icon_image();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(size));
    EXPECT_EQ(icon->height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYICON) < 1 ? 32 : GetSystemMetrics(SM_CYICON)));
    ASSERT_EQ(icon->rgba.size(), std::size_t(icon->width) * icon->height * 4);
    const int w = static_cast<int>(icon->width), h = static_cast<int>(icon->height);
    EXPECT_EQ(at(*icon, 0, 0)[3], 0) << "the rounded corner is transparent";
    // This is a point on the T's white bar, so red must be close to full and the pixel fully
    // opaque.
    const std::uint8_t* bar = at(*icon, w / 2, h * 325 / 1000);
    EXPECT_GE(bar[0], 240);
    EXPECT_EQ(bar[3], 255);
    const std::uint8_t* top = at(*icon, w / 8, h / 8);
    EXPECT_EQ(top[3], 255);
    // Near the top-left corner the indigo shows, and blue in byte 2 exceeding red in byte 0 by
    // more than 80 shows that the channels were not left swapped.
    EXPECT_GT(int(top[2]) - int(top[0]), 80) << "blue and red are in RGBA places";
}
