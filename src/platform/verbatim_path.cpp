/*
 * Strips a verbatim prefix by text matching alone.
 */
#include "platform/verbatim_path.h"

namespace tavrel::platform {

std::string strip_verbatim_prefix(std::string_view text) {
    constexpr std::string_view unc = "\\\\?\\UNC\\";
    constexpr std::string_view verbatim = "\\\\?\\";
    // Tested first, as it also starts with the shorter prefix: \\?\UNC\a\b gives \\a\b.
    if (text.starts_with(unc)) return "\\\\" + std::string(text.substr(unc.size()));
    if (text.starts_with(verbatim)) return std::string(text.substr(verbatim.size()));
    return std::string(text);
}

}  // namespace tavrel::platform
