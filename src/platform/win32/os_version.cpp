/*
 * Builds a line naming the Windows version as major.minor.build. RtlGetVersion is looked up at run
 * time in ntdll, and if the lookup or the call fails the line says "version unknown".
 */
#include "platform/os_version.h"

#include <windows.h>

namespace tavrel::platform {
namespace {

using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);

}  // namespace

std::string os_version_text() {
    static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
    std::string version = "version unknown";
    // RtlGetVersion, unlike GetVersionEx, is not bent by compatibility
    // settings into reporting an older system.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto get = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        // A status of 0 is success; on any other status, or a missing function, version keeps its
        // default text.
        if (get != nullptr && get(&info) == 0) {
            version = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                      std::to_string(info.dwBuildNumber);
        }
    }
    return "System: windows " + version;
}

}  // namespace tavrel::platform
