/*
 * Builds a "System: linux" line from the kernel release numbers that uname gives, or "version
 * unknown" when none are found.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

namespace tavrel::platform {

std::string os_version_text() {
    utsname u{};
    std::string version;
    if (::uname(&u) == 0) version = kernel_version_numbers(u.release);
    return "System: linux " + (version.empty() ? std::string("version unknown") : version);
}

}  // namespace tavrel::platform
