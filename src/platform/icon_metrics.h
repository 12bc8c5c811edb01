#pragma once
// The large-icon size the system reports for windows.

#include <cstdint>

namespace tavrel::platform {

// Pixels square; 0 (or less) when the system reports none.
std::int64_t large_icon_size();

}  // namespace tavrel::platform
