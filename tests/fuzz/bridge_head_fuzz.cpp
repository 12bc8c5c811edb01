// The bridge's head reader, token test and routing on any bytes, read in any
// split: the head never grows past its bound, and only the exact token is let
// through.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/bridge_request.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the reads the rest arrives in.
    const std::size_t read_size = std::min<std::size_t>(1 + data[0] * 8, tavrel::kBridgeReadBlock);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    tavrel::BridgeHead head;
    std::size_t offset = 0;
    while (!head.complete() && offset < input.size()) {
        const std::size_t n = std::min(read_size, input.size() - offset);
        head.append(std::span<const char>(input.data() + offset, n));
        offset += n;
    }
    require(head.bytes().size() <= tavrel::kBridgeHeadLimit + tavrel::kBridgeReadBlock - 1);
    require(std::string_view(input).starts_with(head.bytes()));

    const tavrel::RoutedRequest routed = tavrel::route_bridge_request(head.bytes(), kToken);
    if (routed.authorised) {
        require(tavrel::presented_token(head.bytes()) == kToken);
    } else {
        require(routed.route == tavrel::BridgeRoute::unknown);
    }
    const std::string answer = tavrel::http_response_text("200 OK", {{"target", routed.target}});
    require(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    // The answer gives back the target it was handed and nothing else: a
    // token can reach it only when the sender wrote it there. (The answer's
    // bytes alone prove nothing: an escape such as \u0000 ends in a digit that
    // can join the text after it.)
    const auto body_at = answer.find("\r\n\r\n");
    require(body_at != std::string::npos);
    const auto body = nlohmann::json::parse(answer.substr(body_at + 4), nullptr, false);
    require(!body.is_discarded() && body.is_object() && body.size() == 1);
    require(body["target"] == routed.target);
    return 0;
}
