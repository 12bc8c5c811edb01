#pragma once
// Changes to this process's environment for one test, undone when the object
// goes. Names and values are UTF-8 text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace tavrel::test {

// Sets the variable, or removes it when `value` is nothing.
void set_env_var(std::string_view name, const std::optional<std::string>& value);

class EnvChange {
public:
    EnvChange() = default;
    EnvChange(const EnvChange&) = delete;
    EnvChange& operator=(const EnvChange&) = delete;
    ~EnvChange() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env_var(it->first, it->second);
    }

    void set(std::string_view name, const std::optional<std::string>& value) {
        const auto old = platform::env_lookup(name);
        saved_.emplace_back(std::string(name), old.exists() ? std::optional<std::string>(old.value) : std::nullopt);
        set_env_var(name, value);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrel::test
