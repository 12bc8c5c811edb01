/*
 * Gives the calling process's id from getpid, widened to 64 bits.
 */
#include "platform/process_info.h"

#include <unistd.h>

namespace tavrel::platform {

std::int64_t current_process_id() { return ::getpid(); }

}  // namespace tavrel::platform
