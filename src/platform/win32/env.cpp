#include "platform/env.h"

#include <windows.h>

#include <vector>

#include "platform/win32/wide.h"

namespace tavrel::platform {

EnvValue env_lookup(std::string_view name) {
    const std::wstring key = win32::widen(name);
    // Values are at most 32,767 characters; a larger buffer is refused by
    // some implementations of the call.
    std::vector<wchar_t> buffer(32768);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    if (n >= buffer.size()) return {};
    const std::wstring_view value(buffer.data(), n);
    bool clean = true;
    std::string text = win32::narrow(value, &clean);
    if (!clean) return {EnvValue::State::not_unicode, win32::narrow_keeping_surrogates(value)};
    return {EnvValue::State::text, std::move(text)};
}

}  // namespace tavrel::platform
