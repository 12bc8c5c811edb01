#pragma once
// The shell's own HTTP/1.1 client for the loopback interface: one request per
// connection, plain text, numeric addresses only, no redirects, no chunked
// decoding. The answer is read until the peer closes the connection.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace tavrel {

struct LoopbackResponse {
    std::string status_line;  // without its line ending; empty for an empty answer
    std::string body;         // everything after the first "\r\n\r\n"
};

// An extra request header: name and value, written unchanged.
using LoopbackHeader = std::pair<std::string, std::string>;

inline constexpr std::chrono::milliseconds kLoopbackConnectTimeout{800};
inline constexpr std::chrono::milliseconds kLoopbackRequestReceiveTimeout{20'000};
inline constexpr std::chrono::milliseconds kLoopbackGetReceiveTimeout{1'500};

// The whole of one exchange, connect included, is bounded by the sum of its
// time-outs unless the caller gives its own bound: a peer that sends one
// byte now and then would otherwise hold the caller for ever.
inline constexpr std::chrono::milliseconds kLoopbackRequestDeadline =
    kLoopbackConnectTimeout + kLoopbackRequestReceiveTimeout;
inline constexpr std::chrono::milliseconds kLoopbackGetDeadline = kLoopbackConnectTimeout + kLoopbackGetReceiveTimeout;

// No answer is read past this size: a peer that keeps sending fails the
// exchange instead of growing the shell without bound.
inline constexpr std::size_t kLoopbackMaxAnswer = 1024 * 1024;

// Bounds of a probe of a port that some other program may hold: the whole
// exchange, connect included, ends by the deadline, and only as much is read
// as a health answer's status line, headers and short body need.
struct LoopbackProbeLimits {
    std::chrono::milliseconds deadline;
    std::size_t max_answer;
};
inline constexpr LoopbackProbeLimits kPortProbeLimits{std::chrono::milliseconds{3'000}, 16 * 1024};

// Sends "{method} {path}" with a content length of 0 and no body; each single
// receive may wait 20 s, the whole exchange `deadline`.
Result<LoopbackResponse> loopback_http_request(std::string_view method, std::string_view url,
                                               const std::optional<LoopbackHeader>& header = {},
                                               std::chrono::milliseconds deadline = kLoopbackRequestDeadline);

// Sends a plain GET; each single receive may wait 1.5 s, the whole exchange
// `deadline`.
Result<LoopbackResponse> loopback_http_get(std::string_view url,
                                           std::chrono::milliseconds deadline = kLoopbackGetDeadline);

// The GET of loopback_http_get within `limits`; past either bound it fails.
Result<LoopbackResponse> loopback_probe_get(std::string_view url, const LoopbackProbeLimits& limits = kPortProbeLimits);

// True when the GET's status line holds " 200" or " 204"; a transport failure
// is the error.
Result<bool> loopback_get_succeeds(std::string_view url, std::chrono::milliseconds deadline = kLoopbackGetDeadline);

}  // namespace tavrel
