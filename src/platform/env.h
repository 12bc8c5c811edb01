#pragma once
// Environment look-ups that tell an absent variable from an empty one and from
// one whose value is not valid Unicode text.

#include <string>
#include <string_view>

namespace tavrel::platform {

struct EnvValue {
    enum class State { absent, text, not_unicode };
    State state = State::absent;
    // UTF-8 text for State::text; the raw bytes for State::not_unicode.
    std::string value;

    bool exists() const { return state != State::absent; }
    bool is_text() const { return state == State::text; }
};

EnvValue env_lookup(std::string_view name);

}  // namespace tavrel::platform
