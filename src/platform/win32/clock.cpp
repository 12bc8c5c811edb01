/*
 * Reads the precise system time and joins its two 32-bit halves into one FileTime.
 */
#include "platform/clock.h"

#include <windows.h>

namespace tavrel::platform {

FileTime precise_system_time() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return (static_cast<FileTime>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace tavrel::platform
