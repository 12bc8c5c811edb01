#pragma once
// Unicode white space (the White_Space property) in UTF-8 text.

#include <cstddef>
#include <string_view>

namespace tavrel {

bool is_unicode_white_space(char32_t c);

// The byte length of the white-space character at `pos`, or 0 when the text
// there is not white space (an invalid byte is not white space).
std::size_t white_space_length_at(std::string_view text, std::size_t pos);

// The position of the first byte at or after `pos` that does not begin a
// white-space character.
std::size_t skip_white_space(std::string_view text, std::size_t pos);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tavrel
