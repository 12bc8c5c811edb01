#pragma once
// The parts of one loopback exchange, for the client and its tests.

#include <chrono>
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

// One exchange: connect to the authority, send `request` whole, read until the
// peer closes. Every receive is bounded by `receive_timeout`.
Result<LoopbackResponse> exchange(const Target& target, std::string_view request,
                                  std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds receive_timeout);

}  // namespace tavrel::loopback_detail
