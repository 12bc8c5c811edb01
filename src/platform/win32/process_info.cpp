/*
 * Reports the calling process's own identifier as a 64-bit integer.
 */
#include "platform/process_info.h"

#include <windows.h>

namespace tavrel::platform {

std::int64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace tavrel::platform
