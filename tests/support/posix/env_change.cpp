/*
 * Sets or removes a variable with setenv or unsetenv, overwriting any value already there; the
 * name is copied first because those calls need a NUL-terminated string.
 */
#include "support/env_change.h"

#include <stdlib.h>

namespace tavrel::test {

void set_env_var(std::string_view name, const std::optional<std::string>& value) {
    const std::string key(name);
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
}

}  // namespace tavrel::test
