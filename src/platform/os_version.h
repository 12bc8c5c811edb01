#pragma once
// The system line of the desktop log and the crash file.

#include <string>
#include <string_view>

namespace tavrel::platform {

// "System: " with the system's name and version, for example
// "System: linux 6.1.0", or "System: linux version unknown".
std::string os_version_text();

// The version part made from a kernel release text: its first three numbers
// joined by "." (missing ones are 0), or nothing when it has no leading number.
std::string kernel_version_numbers(std::string_view release);

}  // namespace tavrel::platform
