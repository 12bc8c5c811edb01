#pragma once
// The parts of one loopback exchange, for the client and its tests.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "identity/loopback_client.h"
#include "platform/result.h"

namespace tavrel::loopback_detail {

struct Target {
    std::string authority;  // as written in the URL
    std::string path;       // from the first "/" on, "/" when there is none
};

// Splits "http://authority/path"; the errors are the client's URL refusals.
Result<Target> split_url(std::string_view url);

// Builds the answer from the whole received text (already checked UTF-8).
LoopbackResponse parse_answer(std::string_view text);

struct ExchangeBounds {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds receive_timeout;  // each single receive
    std::size_t max_answer = kLoopbackMaxAnswer;
    std::optional<std::chrono::milliseconds> deadline;  // the whole exchange, when set
};

// One exchange: connect to the authority, send `request` whole, read until the
// peer closes, within `bounds`.
Result<LoopbackResponse> exchange(const Target& target, std::string_view request, const ExchangeBounds& bounds);

}  // namespace tavrel::loopback_detail
