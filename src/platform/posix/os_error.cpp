#include "platform/os_error.h"

#include <cstring>

namespace tavrel::platform {

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the message, which may not be in `buf`.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tavrel::platform
