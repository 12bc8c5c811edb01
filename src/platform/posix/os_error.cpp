#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace tavrel::platform {

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
    const char* message = ::strerror_r(code, buf, sizeof buf);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace tavrel::platform
