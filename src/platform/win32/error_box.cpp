#include "platform/error_box.h"

#include <windows.h>

#include <atomic>

#include "platform/win32/wide.h"

namespace tavrel::platform {
namespace {

std::atomic<int> g_open{0};

}  // namespace

bool error_box_open() { return g_open.load() > 0; }

Result<void> show_error_box(std::string_view caption, std::string_view text) {
    const std::wstring wcaption = win32::widen(caption);
    const std::wstring wtext = win32::widen(text);
    g_open.fetch_add(1);
    // No owner window: the box is its own top-level window, in front of all.
    const int answer = MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(),
                                   MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
    g_open.fetch_sub(1);
    if (answer <= 0) return make_error("the message box could not be shown");
    return {};
}

}  // namespace tavrel::platform
