#pragma once
// The title and body of a notification the App Host asks for.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// The text without control characters (U+0000 to U+001F, U+007F to U+009F),
// cut to `max_chars` characters, then trimmed of white space at both ends.
std::string sanitize_notify_text(std::string_view text, std::size_t max_chars);

}  // namespace tavrel
