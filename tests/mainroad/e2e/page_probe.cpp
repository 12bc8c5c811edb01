/*
 * Asks a web engine's remote debugging endpoint on a loopback port about its first page, speaking
 * just enough HTTP and WebSocket over platform::TcpStream. first_page fetches the endpoint's
 * target listing over one connection. evaluate then opens a second connection, upgrades it to a
 * WebSocket at the page's own path, sends one Runtime.evaluate call and reads frames until the
 * answer with id 1 arrives. Every read in an exchange goes through Socket::take and is bounded by
 * one deadline the caller sets, so a silent endpoint ends the exchange with nothing instead of a
 * hang.
 */
#include "page_probe.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "main/loopback_port.h"
#include "platform/socket.h"

namespace tavrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// One WebSocket connection, its exchange bounded by one deadline.
class Socket {
public:
    // The deadline is absolute and shared by every take on this connection, so it bounds the whole
    // exchange, not each read.
    Socket(platform::TcpStream stream, Clock::time_point deadline) : stream_(std::move(stream)), deadline_(deadline) {}

    bool send_text(const std::string& text) {
        // The first byte marks a final text frame, so each call sends its whole text as one frame.
        std::string frame(1, char(0x81));
        // Client frames are masked; a key of zeros leaves the bytes as they are.
        if (text.size() < 126) {
            // Lengths up to 125 fit in the second byte beside the mask bit; for example, 40 bytes
            // gives 0xa8.
            frame += char(0x80 | text.size());
        } else {
            // Longer texts use the marker 126 and a 16-bit big-endian length: 300 bytes gives
            // 0xfe, 0x01, 0x2c.
            frame += char(0x80 | 126);
            frame += char((text.size() >> 8) & 0xff);
            frame += char(text.size() & 0xff);
        }
        frame += std::string(4, '\0');
        return stream_.send_all(frame + text).ok();
    }

    // Gathers frames until a final data frame ends the message. Text and continuation payloads are
    // joined, and ping and pong frames are read and dropped without ending it. A close frame, or
    // any failed or over-long read, gives nothing.
    std::optional<std::string> receive_text() {
        std::string message;
        for (;;) {
            std::string head;
            if (!take(2, head)) return std::nullopt;
            const auto opcode = static_cast<unsigned char>(head[0]) & 0x0f;
            const bool last = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
            std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
            // A length byte of 126 or 127 means the real length follows in 2 or 8 big-endian
            // bytes; for example, 126 followed by 0x01 0x2c gives 300.
            const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (extra) {
                std::string bytes;
                if (!take(extra, bytes)) return std::nullopt;
                length = 0;
                for (const char c : bytes) length = (length << 8) | static_cast<unsigned char>(c);
            }
            if (length > (64u << 20)) return std::nullopt;
            std::string payload;
            if (!take(length, payload)) return std::nullopt;
            if (opcode == 0x8) return std::nullopt;
            if (opcode == 0x1 || opcode == 0x0) message += payload;
            if (last && opcode != 0x9 && opcode != 0xa) return message;
        }
    }

    // An answer's head, read byte by byte up to its end.
    std::optional<std::string> read_head() {
        std::string head;
        // Taking one byte at a time stops right at the blank line; whatever else has arrived stays
        // in buffer_ for read_body. A head longer than 16 KiB is given up.
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string byte;
            if (!take(1, byte) || head.size() > 16384) return std::nullopt;
            head += byte;
        }
        return head;
    }

    // The endpoint keeps its connections open: the body is as long as the
    // head says ("Content-Length:420", no blank after the colon).
    std::optional<std::string> read_body(const std::string& head) {
        std::string lower = head;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return std::nullopt;
        // 17 skips the 2 line-break characters and the 15 characters of "content-length:";
        // strtoull reads the digits that follow.
        const auto length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        std::string body;
        // A length above 64 MiB gives nothing, as does a connection that closes or times out
        // before that many bytes arrive.
        if (length > (64u << 20) || !take(length, body)) return std::nullopt;
        return body;
    }

    bool send_raw(const std::string& bytes) { return stream_.send_all(bytes).ok(); }

private:
    // Blocks until buffer_ holds count bytes, and each receive waits no longer than the time left
    // before the deadline. It fails once the deadline has passed, on a receive error, or when the
    // peer closes. Bytes beyond count stay in buffer_ for the next call.
    bool take(std::uint64_t count, std::string& out) {
        while (buffer_.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return false;
            (void)stream_.set_receive_timeout(left);
            char chunk[16384];
            auto got = stream_.receive(std::span<char>(chunk));
            if (!got.ok() || got.value() == 0) return false;
            buffer_.append(chunk, got.value());
        }
        out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return true;
    }

    platform::TcpStream stream_;
    Clock::time_point deadline_;
    std::string buffer_;
};

// The connect itself is limited to the time left; a deadline already past gives nothing without
// trying.
std::optional<Socket> connect_to(std::uint16_t port, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port), left);
    if (!stream.ok()) return std::nullopt;
    return Socket(std::move(stream.value()), deadline);
}

// Reads the endpoint's target listing and gives the first entry whose type is "page". It gives
// nothing for a non-200 answer, for a body that is not a JSON array (it is parsed without
// exceptions), or when no page is listed.
std::optional<nlohmann::json> first_page(std::uint16_t port, Clock::time_point deadline) {
    auto socket = connect_to(port, deadline);
    if (!socket || !socket->send_raw("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"))
        return std::nullopt;
    const auto head = socket->read_head();
    if (!head || !head->starts_with("HTTP/1.1 200")) return std::nullopt;
    const auto body = socket->read_body(*head);
    if (!body) return std::nullopt;
    const auto pages = nlohmann::json::parse(*body, nullptr, false);
    if (!pages.is_array()) return std::nullopt;
    for (const auto& page : pages)
        if (page.value("type", "") == "page") return page;
    return std::nullopt;
}

}  // namespace

// Keeps picking until the port differs from host_port; a failed pick throws with the picker's
// error.
PageProbe PageProbe::beside(std::uint16_t host_port) {
    for (;;) {
        auto port = pick_loopback_port();
        if (!port.ok()) throw std::runtime_error(port.error());
        if (port.value() != host_port) return PageProbe(port.value());
    }
}

std::pair<std::string, std::string> PageProbe::env() const {
    return {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(port_)};
}

std::string PageProbe::address() const {
    // Ten seconds cover the whole listing exchange; an entry without "url" also gives empty text.
    const auto page = first_page(port_, Clock::now() + std::chrono::seconds(10));
    return page ? page->value("url", "") : "";
}

std::optional<std::string> PageProbe::evaluate(const std::string& expression, std::chrono::milliseconds limit) const {
    // One deadline covers the listing, the second connection, the upgrade and the wait for the
    // answer.
    const auto deadline = Clock::now() + limit;
    const auto page = first_page(port_, deadline);
    if (!page) return std::nullopt;
    const std::string target = page->value("webSocketDebuggerUrl", "");
    const auto scheme = target.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const auto path = target.find('/', scheme + 3);
    if (path == std::string::npos) return std::nullopt;
    auto socket = connect_to(port_, deadline);
    const std::string upgrade = "GET " + target.substr(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGF2cmVsIHBhZ2UgcHJvYmU=\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!socket || !socket->send_raw(upgrade)) return std::nullopt;
    const auto head = socket->read_head();
    // Only a 101 answer switches the connection over to WebSocket frames.
    if (!head || !head->starts_with("HTTP/1.1 101")) return std::nullopt;
    // returnByValue asks for the value itself rather than a remote handle, and awaitPromise holds
    // the answer until a promise settles.
    const nlohmann::json call = {{"id", 1},
                                 {"method", "Runtime.evaluate"},
                                 {"params", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}};
    if (!socket->send_text(call.dump())) return std::nullopt;
    // Events may come before the answer; the answer carries the call's id.
    for (;;) {
        const auto message = socket->receive_text();
        if (!message) return std::nullopt;
        const auto answer = nlohmann::json::parse(*message, nullptr, false);
        if (!answer.is_object() || answer.value("id", 0) != 1) continue;
        const auto result = answer.find("result");
        // A thrown exception arrives as exceptionDetails and gives nothing, as does an answer
        // without a result.
        if (result == answer.end() || !result->contains("result") || result->contains("exceptionDetails"))
            return std::nullopt;
        const auto& value = (*result)["result"];
        if (!value.contains("value")) return std::nullopt;
        // The value is given back as JSON text: the string abc comes back as "abc" with its
        // quotes, and the number 3 as 3.
        return value["value"].dump();
    }
}

}  // namespace tavrel::test
