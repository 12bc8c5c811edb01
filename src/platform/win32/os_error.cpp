/*
 * Turns a Windows error code into the system's message text with the code appended. The text is
 * converted from wide characters with win32::narrow.
 */
#include "platform/os_error.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace tavrel::platform {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                   nullptr);
    std::wstring message;
    if (n > 0 && buffer != nullptr) message.assign(buffer, n);
    if (buffer != nullptr) LocalFree(buffer);
    // Strips the trailing line break and spaces that end system messages.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    std::string text = message.empty() ? "Unknown error" : win32::narrow(message);
    // A code with no system message gives "Unknown error (os error N)"; any other gives its
    // trimmed text followed by " (os error N)".
    return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

}  // namespace tavrel::platform
