#pragma once
// The shell preferences of `shell-prefs.json` in the data folder. The shell
// only reads the file, afresh at every call.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

struct ShellPrefs {
    std::string language = "en";  // one of the ten codes of the interface
    std::uint16_t port = 0;       // 0: no port pinned; else 1024 to 65535
    bool tray = false;            // closing the main window hides it to the tray
};

// Never fails: a missing, unreadable or damaged file gives the defaults of
// what it affects, each key judged on its own.
ShellPrefs load_shell_prefs();

// The same rules applied to the bytes of a file.
ShellPrefs parse_shell_prefs(std::string_view bytes);

}  // namespace tavrel
