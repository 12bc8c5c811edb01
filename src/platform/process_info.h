#pragma once
// Facts about the shell's own process.

#include <cstdint>

namespace tavrel::platform {

std::int64_t current_process_id();

}  // namespace tavrel::platform
