#pragma once
// UTF-8 checks and the lossy conversion that puts U+FFFD in place of every
// invalid sequence.

#include <string>
#include <string_view>

namespace tavrel::platform {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrel::platform
