#include "platform/temp_dir.h"

#include <windows.h>

#include <string>

namespace tavrel::platform {
namespace {

using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);

}  // namespace

std::filesystem::path temp_dir() {
    // GetTempPath2W gives processes running as SYSTEM a folder of their own;
    // systems before it have only GetTempPathW.
    auto get2 = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = get2 != nullptr ? get2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
    if (n > 0 && n <= MAX_PATH + 1) return std::filesystem::path(std::wstring(buffer, n));
    // A folder the variables name that is too long, or no answer at all: the
    // temporary folder of the Windows folder, wherever the system has it.
    std::wstring windows(MAX_PATH + 1, L'\0');
    UINT length = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    if (length > windows.size()) {
        windows.resize(length);
        length = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
    }
    // The system always names its Windows folder; should it not, no folder
    // is guessed.
    if (length == 0 || length >= windows.size()) return {};
    windows.resize(length);
    return std::filesystem::path(windows) / L"Temp" / L"";
}

}  // namespace tavrel::platform
