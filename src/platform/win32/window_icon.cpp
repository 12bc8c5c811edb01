#include "platform/window_icon.h"

#include <windows.h>

#include "platform/win32/icon_pixels.h"

namespace tavrel::platform {

// The executable's icon group 32512, picked or scaled by the system for the
// large-icon size.
std::optional<RgbaImage> default_window_icon_image() {
    int width = GetSystemMetrics(SM_CXICON);
    int height = GetSystemMetrics(SM_CYICON);
    if (width < 1) width = 32;
    if (height < 1) height = 32;
    HMODULE module = GetModuleHandleW(nullptr);
    if (module == nullptr) return std::nullopt;
    HANDLE loaded = LoadImageW(module, MAKEINTRESOURCEW(32512), IMAGE_ICON, width, height, LR_DEFAULTCOLOR);
    if (loaded == nullptr || loaded == INVALID_HANDLE_VALUE) return std::nullopt;
    return win32::take_icon_pixels(static_cast<HICON>(loaded), width, height);
}

}  // namespace tavrel::platform
