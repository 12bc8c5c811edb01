// The default window icon: the compiled-in images, the size rule, and the
// byte order of the pixels.
#include <gtest/gtest.h>

#include "platform/posix/app_icon.h"
#include "platform/window_icon.h"

namespace tavrel::platform {
namespace {

TEST(AppIcon, CompiledInImagesHaveTheTenSizes) {
    std::vector<std::uint32_t> sizes;
    for (const auto& image : compiled_icon_images()) {
        sizes.push_back(image.size);
        EXPECT_EQ(image.rgba.size(), std::size_t(image.size) * image.size * 4);
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
}

TEST(AppIcon, SizeFollowsTheReportedLargeIconSize) {
    const struct {
        const char* name;
        std::int64_t reported;
        std::uint32_t expected;
    } rows[] = {
        {"nothing reported", 0, 32},
        {"a negative answer", -1, 32},
        {"standard display", 32, 32},
        {"scaled display", 48, 48},
        {"size between two images", 50, 50},
        {"larger than every image", 300, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto icon = default_window_icon(row.reported, compiled_icon_images());
        ASSERT_TRUE(icon.has_value());
        EXPECT_EQ(icon->width, row.expected);
        EXPECT_EQ(icon->height, row.expected);
        EXPECT_EQ(icon->rgba.size(), std::size_t(row.expected) * row.expected * 4);
    }
}

// The mark is a white T on an indigo-to-sky square with rounded corners.
TEST(AppIcon, PixelsAreRgbaRowsTopToBottom) {
    for (std::int64_t size : {32, 48, 50}) {
        SCOPED_TRACE(size);
        auto icon = default_window_icon(size, compiled_icon_images());
        ASSERT_TRUE(icon.has_value());
        auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &icon->rgba[(y * icon->width + x) * 4]; };
        const auto* corner = pixel(0, 0);
        EXPECT_EQ(corner[3], 0) << "the rounded corner is transparent";
        const auto* bar = pixel(icon->width / 2, icon->height * 325 / 1000);
        EXPECT_GE(bar[0], 240);
        EXPECT_GE(bar[1], 240);
        EXPECT_GE(bar[2], 240);
        EXPECT_EQ(bar[3], 255);
        // Near the top left the background is indigo: much more blue than red.
        const auto* top = pixel(icon->width / 8, icon->height / 8);
        EXPECT_EQ(top[3], 255);
        EXPECT_GT(int(top[2]) - int(top[0]), 80) << "blue and red are in RGBA places";
        // Rows run top to bottom: the stem's foot is white, below it is not.
        const auto* stem = pixel(icon->width / 2, icon->height * 70 / 100);
        EXPECT_GE(stem[0], 240);
        const auto* below = pixel(icon->width / 2, icon->height * 90 / 100);
        EXPECT_LT(below[0], 150);
    }
}

// Without a size from the system the platform's icon is the 32-pixel image.
TEST(AppIcon, DefaultWindowIconIsTheCompiledInImageAtTheSystemSize) {
    auto icon = default_window_icon_image();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    auto expected = default_window_icon(32, compiled_icon_images());
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(icon->rgba, expected->rgba);
}

TEST(AppIcon, NoImagesGiveNoIcon) {
    EXPECT_FALSE(default_window_icon(32, {}).has_value());
}

}  // namespace
}  // namespace tavrel::platform
