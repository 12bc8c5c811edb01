#pragma once
// The text of a system error number: the system's message followed by
// " (os error N)".

#include <string>

namespace tavrel::platform {

std::string os_error_text(int code);
// The same for the calling thread's last error.
std::string last_os_error_text();

}  // namespace tavrel::platform
