#pragma once
// The system's cryptographic random source.

#include <cstdint>
#include <span>

#include "platform/result.h"

namespace tavrel::platform {

// Fills `out` completely. The error is the system's message.
Result<void> system_random_bytes(std::span<std::uint8_t> out);

}  // namespace tavrel::platform
