/*
 * Finds each labelled number at the first match of its label and needs all four position and size
 * labels, or gives nothing. The centre is the corner plus half the size rounded down, so x 10 and
 * width 301 give 160.
 */
#pragma once
// A window's place on the screen, read from what xwininfo prints for it.

#include <cstdlib>
#include <optional>
#include <string>

namespace tavrel::test {

struct WindowBox {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

inline std::optional<WindowBox> parse_xwininfo(const std::string& info) {
    const auto number = [&](const std::string& label) -> std::optional<int> {
        const auto at = info.find(label);
        if (at == std::string::npos) return std::nullopt;
        // atoi skips the spaces after the label and stops at the first non-digit, so text that is
        // no number reads as 0.
        return std::atoi(info.c_str() + at + label.size());
    };
    const auto x = number("Absolute upper-left X:"), y = number("Absolute upper-left Y:");
    const auto w = number("Width:"), h = number("Height:");
    if (!x || !y || !w || !h) return std::nullopt;
    return WindowBox{*x, *y, *w, *h, info.find("Map State: IsViewable") != std::string::npos};
}

}  // namespace tavrel::test
