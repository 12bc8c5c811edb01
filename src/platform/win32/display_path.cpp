/*
 * Shows a path by narrowing its native wide text with the win32 helper.
 */
#include "platform/display_path.h"

#include "platform/win32/wide.h"

namespace tavrel::platform {

std::string display_path(const std::filesystem::path& path) { return win32::narrow(path.native()); }

}  // namespace tavrel::platform
