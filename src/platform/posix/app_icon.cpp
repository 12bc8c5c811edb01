/*
 * Picks one compiled-in icon image for a requested window-icon size and, unless it already has
 * that size, area-averages it to that size in premultiplied alpha. Images whose byte count does
 * not match their size are passed over.
 */
#include "platform/posix/app_icon.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrel::platform {
namespace {

// Area-averaging resample of a square image, in premultiplied alpha so that
// transparent pixels lend no colour to the edges.
RgbaImage resample(const IconImage& source, std::uint32_t size) {
    // Source pixels per output pixel: a 48-pixel source made 32 gives 1.5, so output pixel 0 spans
    // source 0 to 1.5.
    const double scale = double(source.size) / size;
    std::vector<double> sums(4);
    RgbaImage out;
    out.width = out.height = size;
    out.rgba.resize(std::size_t(size) * size * 4);
    for (std::uint32_t y = 0; y < size; ++y) {
        const double y0 = y * scale, y1 = (y + 1) * scale;
        for (std::uint32_t x = 0; x < size; ++x) {
            const double x0 = x * scale, x1 = (x + 1) * scale;
            std::fill(sums.begin(), sums.end(), 0.0);
            double area = 0;
            for (auto sy = std::uint32_t(y0); sy < std::min<double>(std::ceil(y1), source.size); ++sy) {
                // Overlap of source row sy with that span; in the example row 0 counts 1 and row 1
                // counts 0.5, and columns are weighed the same way.
                const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (auto sx = std::uint32_t(x0); sx < std::min<double>(std::ceil(x1), source.size); ++sx) {
                    const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    const auto* p = &source.rgba[(std::size_t(sy) * source.size + sx) * 4];
                    const double alpha = p[3] / 255.0;
                    sums[0] += w * p[0] * alpha;
                    sums[1] += w * p[1] * alpha;
                    sums[2] += w * p[2] * alpha;
                    sums[3] += w * p[3];
                    area += w;
                }
            }
            auto* d = &out.rgba[(std::size_t(y) * size + x) * 4];
            // Mean coverage over the area; the colour sums are divided by it to undo the
            // premultiplying, and a fully transparent pixel gets colour 0.
            const double alpha = area > 0 ? sums[3] / area : 0;
            for (int c = 0; c < 3; ++c) {
                const double value = alpha > 0 ? sums[c] / area / (alpha / 255.0) : 0;
                d[c] = std::uint8_t(std::clamp(std::lround(value), 0L, 255L));
            }
            d[3] = std::uint8_t(std::clamp(std::lround(alpha), 0L, 255L));
        }
    }
    return out;
}

}  // namespace

std::optional<RgbaImage> default_window_icon(std::int64_t reported, std::span<const IconImage> images) {
    // Sizes below 1 or above 4096 fall back to 32.
    const auto size = std::uint32_t(reported < 1 || reported > 4096 ? 32 : reported);
    const IconImage* pick = nullptr;
    for (const auto& image : images) {
        if (image.size == 0 || image.rgba.size() != std::size_t(image.size) * image.size * 4) continue;
        // Keeps the smallest image that is at least the wanted size.
        if (image.size >= size && (!pick || pick->size < size || image.size < pick->size)) pick = &image;
        // Until one is large enough, keeps the largest seen, so a set of only smaller images is
        // scaled up from its biggest.
        if (!pick || (pick->size < size && image.size > pick->size)) pick = &image;
    }
    if (!pick) return std::nullopt;
    // Exact size: the bytes are copied unchanged.
    if (pick->size == size) return RgbaImage{{pick->rgba.begin(), pick->rgba.end()}, size, size};
    return resample(*pick, size);
}

}  // namespace tavrel::platform
