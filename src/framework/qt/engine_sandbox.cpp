#include "framework/qt/engine_sandbox.h"

#include <string_view>

namespace tavrel {

bool engine_sandbox_off(const platform::EnvValue& disable_sandbox, const platform::EnvValue& chromium_flags) {
    if (disable_sandbox.exists()) return true;
    if (!chromium_flags.exists()) return false;
    // The engine splits its flags at blanks only (a tab stays inside a
    // flag); a flag that merely begins with the name ("--no-sandboxing") is
    // another flag.
    constexpr std::string_view kSpace = " ";
    const std::string_view flags = chromium_flags.value;
    std::size_t at = 0;
    while ((at = flags.find_first_not_of(kSpace, at)) != std::string_view::npos) {
        const std::size_t end = flags.find_first_of(kSpace, at);
        if (flags.substr(at, end - at) == "--no-sandbox") return true;
        if (end == std::string_view::npos) break;
        at = end;
    }
    return false;
}

}  // namespace tavrel
