/*
 * Reads the command line for the self-test switch: a bare switch picks a fixed file name in the
 * temporary directory, while "--self-test=PATH" names the report file itself.
 */
#include "main/self_test.h"

#include "platform/path_text.h"
#include "platform/temp_dir.h"

namespace tavrel {

std::optional<std::string> self_test_report_path(const std::vector<std::string>& args) {
    constexpr std::string_view kSwitch = "--self-test";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == kSwitch) return platform::path_to_utf8(platform::temp_dir() / "tavrel-desktop-self-test.json");
        // A switch followed only by "=" gives an empty path.
        if (arg.size() > kSwitch.size() && arg.starts_with(kSwitch) && arg[kSwitch.size()] == '=')
            return std::string(arg.substr(kSwitch.size() + 1));
    }
    return std::nullopt;
}

}  // namespace tavrel
