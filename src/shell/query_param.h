#pragma once
// Query strings of the shell bridge's targets.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The decoded value of the first query pair whose key is `name` byte for
// byte, or nothing. Pairs are split at "&" before decoding, so an escaped
// "&" or "=" stays in the value; "+" becomes a blank; a "%" that does not
// begin a valid escape is kept as it is; invalid UTF-8 becomes U+FFFD.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace tavrel
