#include "platform/temp_dir.h"

#include <windows.h>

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
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp\\");
    return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace tavrel::platform
