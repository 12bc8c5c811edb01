#include "support/env_change.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace tavrel::test {

// The system's own environment, which the program reads; the C runtime's
// copy is not.
void set_env_var(std::string_view name, const std::optional<std::string>& value) {
    const std::wstring key = platform::win32::widen(name);
    if (value) SetEnvironmentVariableW(key.c_str(), platform::win32::widen(*value).c_str());
    else SetEnvironmentVariableW(key.c_str(), nullptr);
}

}  // namespace tavrel::test
