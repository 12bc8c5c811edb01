#include "platform/data_folder.h"

#include <windows.h>

#include <vector>

namespace tavrel::platform {
namespace {

std::optional<std::wstring> variable(const wchar_t* name) {
    std::vector<wchar_t> buffer(32768);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n >= buffer.size()) return std::nullopt;
    return std::wstring(buffer.data(), n);
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive or share prefix followed by a root: "C:\x" and "\\server\share\x"
// are absolute; "C:x" (relative to that drive's current folder) and "\x"
// (on the current drive) are not.
bool is_absolute_windows_path(std::wstring_view p) {
    if (p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
        is_separator(p[2]))
        return true;
    return p.size() >= 3 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2]);
}

}  // namespace

std::optional<std::filesystem::path> user_data_folder() {
    if (auto local = variable(L"LOCALAPPDATA"); local && is_absolute_windows_path(*local))
        return std::filesystem::path(*local);
    if (auto profile = variable(L"USERPROFILE")) return std::filesystem::path(*profile) / L"AppData" / L"Local";
    return std::nullopt;
}

}  // namespace tavrel::platform
