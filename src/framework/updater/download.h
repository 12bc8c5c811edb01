#pragma once
// One bounded HTTPS GET with libcurl: the system's CA store (or a given CA
// file), the proxy variables of the environment, a size cap, a connect,
// stall and overall time limit, and only the schemes the settings allow,
// redirects included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavrel {

struct TransferLimits {
    std::uint64_t max_bytes = 0;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds total_timeout{60'000};
    // A transfer that moves no byte for this long has stalled.
    std::chrono::seconds stall_timeout{60};
};

struct TransferRequest {
    std::string url;
    std::string accept;      // the Accept header's value
    std::string user_agent;
    std::string what;        // names the transfer in error texts, e.g. "the release feed"
    bool insecure_transport_allowed = false;
    std::string ca_file;     // empty: the system's CA store
    TransferLimits limits;
};

// Each chunk's length and the answer's Content-Length (nothing when absent
// or unreadable), called before the chunk is stored.
using TransferChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;

// The whole body of a 2xx answer. `on_end` runs once the stream has ended
// completely; a failed transfer never calls it.
Result<std::vector<std::uint8_t>> http_get(const TransferRequest& request, const TransferChunkCallback& on_chunk,
                                           const std::function<void()>& on_end);

// True when `url` uses a scheme the settings allow: https, or also http when
// an insecure transport is allowed. The scheme's case does not matter.
bool transport_allowed(std::string_view url, bool insecure_transport_allowed);

// A Content-Length value: decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace tavrel
