/*
 * Sends plain HTTP/1.1 requests to loopback URLs, one TCP connection each. The public calls split
 * the URL into authority and path, write the request text with a Host header and Connection:
 * close, then hand it to exchange with their time and size bounds. exchange connects, sends the
 * whole request and reads until the peer closes. Only after that does it check the answer is valid
 * UTF-8 and split off the status line and body.
 */
#include "identity/loopback_client.h"

#include <algorithm>
#include <array>

#include "identity/loopback_exchange.h"
#include "platform/socket.h"
#include "platform/utf8.h"

namespace tavrel {
namespace loopback_detail {

Result<Target> split_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return make_error("only http:// is supported");
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return Target{std::string(rest), "/"};
    return Target{std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

LoopbackResponse parse_answer(std::string_view text) {
    LoopbackResponse out;
    std::string_view line = text.substr(0, text.find('\n'));
    // With no newline, find gives npos and the line is the whole text, so a trailing CR is removed
    // only when a newline followed it.
    if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    out.status_line = std::string(line);
    // Only CR LF CR LF ends the head; two bare line feeds do not.
    const std::size_t head_end = text.find("\r\n\r\n");
    // The four separator bytes are skipped; with no separator the body stays empty.
    if (head_end != std::string_view::npos) out.body = std::string(text.substr(head_end + 4));
    return out;
}

Result<LoopbackResponse> exchange(const Target& target, std::string_view request, const ExchangeBounds& bounds) {
    const auto address = platform::parse_socket_address(target.authority);
    if (!address) return make_error("bad authority " + target.authority + ": " + address.error());

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // What is left of the deadline, never more than `step`; zero once it has passed.
    const auto within_deadline = [&](std::chrono::milliseconds step) {
        if (!bounds.deadline) return step;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*bounds.deadline - (Clock::now() - start));
        // Example: deadline 3000 ms, 2900 ms gone, step 1500: left is 100 and the clamp gives 100.
        // With 3200 ms gone, left is negative and becomes 0.
        return std::clamp(left, std::chrono::milliseconds{0}, step);
    };
    const auto past_deadline = [&] {
        return make_error("the answer took longer than " + std::to_string(bounds.deadline->count()) + " ms");
    };

    auto stream = platform::TcpStream::connect(*address, within_deadline(bounds.connect_timeout));
    if (!stream) return make_error(stream.error());
    // The stream closes itself on every return below.
    std::chrono::milliseconds receive_timeout = within_deadline(bounds.receive_timeout);
    if (auto r = stream->set_receive_timeout(receive_timeout); !r) return make_error(r.error());
    if (auto r = stream->send_all(request); !r) return make_error(r.error());

    std::string answer;
    std::array<char, 4096> block;
    for (;;) {
        if (bounds.deadline) {
            const auto left = within_deadline(bounds.receive_timeout);
            if (left.count() <= 0) return past_deadline();
            // The socket's receive time-out shrinks as the deadline nears, so no single receive
            // can outlast the whole exchange's deadline.
            if (left != receive_timeout) {
                receive_timeout = left;
                if (auto r = stream->set_receive_timeout(receive_timeout); !r) return make_error(r.error());
            }
        }
        // The answer never exceeds max_answer here, since the loop returns as soon as it does, so
        // room is at least 1. Reading one byte past the limit lets an answer of exactly max_answer
        // bytes pass. Example: limit 16384, 16380 read: room is 5, and receiving all 5 gives
        // 16385, which fails.
        const std::size_t room = bounds.max_answer + 1 - answer.size();
        auto n = stream->receive(std::span<char>(block.data(), std::min(block.size(), room)));
        if (!n) {
            // A receive cut short by the deadline is the deadline's failure.
            if (bounds.deadline && within_deadline(bounds.receive_timeout).count() <= 0) return past_deadline();
            return make_error(n.error());
        }
        // Zero bytes means the peer closed the connection; this is the loop's only successful
        // exit.
        if (*n == 0) break;
        answer.append(block.data(), *n);
        if (answer.size() > bounds.max_answer)
            return make_error("the answer is larger than " + std::to_string(bounds.max_answer) + " bytes");
    }
    if (!platform::is_valid_utf8(answer)) return make_error("stream did not contain valid UTF-8");
    return parse_answer(answer);
}

}  // namespace loopback_detail

Result<LoopbackResponse> loopback_http_request(std::string_view method, std::string_view url,
                                               const std::optional<LoopbackHeader>& header,
                                               std::chrono::milliseconds deadline) {
    auto target = loopback_detail::split_url(url);
    if (!target) return make_error(target.error());
    std::string request;
    request.append(method).append(" ").append(target->path).append(" HTTP/1.1\r\nHost: ");
    request.append(target->authority).append("\r\n");
    if (header) request.append(header->first).append(": ").append(header->second).append("\r\n");
    // Connection: close asks the peer to close after answering, which is what ends exchange's read
    // loop.
    request.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
    return loopback_detail::exchange(
        *target, request, {kLoopbackConnectTimeout, kLoopbackRequestReceiveTimeout, kLoopbackMaxAnswer, deadline});
}

namespace {

Result<LoopbackResponse> get(std::string_view url, const loopback_detail::ExchangeBounds& bounds) {
    auto target = loopback_detail::split_url(url);
    if (!target) return make_error(target.error());
    // Unlike loopback_http_request, this request sends no Content-Length header.
    std::string request = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->authority +
                          "\r\nConnection: close\r\n\r\n";
    return loopback_detail::exchange(*target, request, bounds);
}

}  // namespace

Result<LoopbackResponse> loopback_http_get(std::string_view url, std::chrono::milliseconds deadline) {
    return get(url, {kLoopbackConnectTimeout, kLoopbackGetReceiveTimeout, kLoopbackMaxAnswer, deadline});
}

Result<LoopbackResponse> loopback_probe_get(std::string_view url, const LoopbackProbeLimits& limits) {
    return get(url, {kLoopbackConnectTimeout, kLoopbackGetReceiveTimeout, limits.max_answer, limits.deadline});
}

Result<bool> loopback_get_succeeds(std::string_view url, std::chrono::milliseconds deadline) {
    auto response = loopback_http_get(url, deadline);
    if (!response) return make_error(response.error());
    const std::string& status = response->status_line;
    // A plain substring test of the status line. "HTTP/1.1 200 OK" gives true; any other status, a
    // redirect included, gives false rather than an error.
    return status.find(" 200") != std::string::npos || status.find(" 204") != std::string::npos;
}

}  // namespace tavrel
