/*
 * Saves a variable's current value, or its absence, before each set. On destruction it writes the
 * saved entries back in the order they were saved and removes those that were absent. Copying is
 * deleted so that the restore happens only once.
 */
#pragma once
// Sets or removes variables for one test and puts the old values back.

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper {

class EnvScope {
public:
    EnvScope() = default;
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
    // nullptr removes the variable.
    void set(const wchar_t* name, const wchar_t* value) {
        remember(name);
        SetEnvironmentVariableW(name, value);
    }
    ~EnvScope() {
        for (auto& [name, value] : saved_) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    void remember(const wchar_t* name) {
        // 32768 wide characters hold the largest value a Windows environment variable can have.
        std::wstring buf(32768, L'\0');
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(name, buf.data(), 32768);
        // A return of 0 also means an empty value; clearing the last error first lets
        // ERROR_ENVVAR_NOT_FOUND alone mark absence.
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) saved_.emplace_back(name, std::nullopt);
        else saved_.emplace_back(name, buf.substr(0, n));
    }
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace helper
