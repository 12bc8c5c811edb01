#include <cstdint>
#include <cstdio>

#include "platform/process.h"

namespace tavrel::platform {

std::string ExitStatus::text() const {
    if (by_signal) return "signal: " + std::to_string(code);
    const auto bits = static_cast<std::uint32_t>(code);
    // A code with bit 31 set is a status value (0xc0000005, an access
    // violation) and reads best in hexadecimal.
    if ((bits & 0x80000000u) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", bits);
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(bits);
}

}  // namespace tavrel::platform
