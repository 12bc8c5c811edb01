/*
 * Looks up an environment variable, telling unset apart from a value that is not valid UTF-8,
 * whose bytes are still given back.
 */
#include "platform/env.h"

#include <cstdlib>
#include <string>

#include "platform/utf8.h"

namespace tavrel::platform {

EnvValue env_lookup(std::string_view name) {
    const std::string key(name);
    const char* raw = std::getenv(key.c_str());
    if (raw == nullptr) return {};
    std::string value(raw);
    if (!is_valid_utf8(value)) return {EnvValue::State::not_unicode, std::move(value)};
    return {EnvValue::State::text, std::move(value)};
}

}  // namespace tavrel::platform
