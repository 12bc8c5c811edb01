/*
 * Gives a path's native bytes as text through utf8_lossy, for display.
 */
#include "platform/display_path.h"

#include "platform/utf8.h"

namespace tavrel::platform {

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace tavrel::platform
