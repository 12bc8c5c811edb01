#pragma once
// System errors as text: the system's message followed by " (os error N)".

#include <string>

namespace tavrel::platform {

std::string os_error_text(int code);

}  // namespace tavrel::platform
