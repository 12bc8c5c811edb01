#pragma once
// Windows verbatim path prefixes.

#include <string>
#include <string_view>

namespace tavrel::platform {

// Drops a verbatim prefix: `\\?\UNC\server\share` gives `\\server\share`,
// `\\?\C:\x` gives `C:\x`; any other text is returned as is.
std::string strip_verbatim_prefix(std::string_view text);

}  // namespace tavrel::platform
