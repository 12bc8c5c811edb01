/*
 * Gives the width, in pixels, that the system uses for large icons.
 */
#include "platform/icon_metrics.h"

#include <windows.h>

namespace tavrel::platform {

std::int64_t large_icon_size() { return GetSystemMetrics(SM_CXICON); }

}  // namespace tavrel::platform
