/*
 * Tests the shell bridge's HTTP handling piece by piece and then on a real socket: reading a
 * request head, finding the presented token, matching routes, refusing or rejecting requests, and
 * the update status JSON. MemoryStream feeds a fixed request in random-sized chunks, so
 * read_bridge_head and serve_bridge_request can be driven with chosen splits and endings. The last
 * test runs run_shell_bridge on a loopback listener in a detached thread. It checks that a silent
 * client gets a 401 after about five seconds and that later requests are still served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "updater/shell_bridge.h"

namespace tavrel {
namespace {

// Hands out a request in chunks of random size, then an end or an error.
class MemoryStream final : public BridgeStream {
public:
    // The chunking value seeds the random engine, so each chunking gives a fixed, repeatable run
    // of chunk sizes. end_with_error makes the read after the last byte fail instead of returning
    // 0.
    MemoryStream(std::string input, bool end_with_error = false, unsigned chunking = 1)
        : input_(std::move(input)), error_at_end_(end_with_error), random_(chunking) {}

    // Each call copies between 1 and buffer.size() bytes and never goes past the input. For
    // example, with 5 bytes left and a draw of 300, it copies 5. Once the input is used up, it
    // returns 0 for a clean end, or nullopt when the stream ends with an error.
    std::optional<std::size_t> read(std::span<char> buffer) override {
        ++reads;
        if (offset_ == input_.size()) {
            if (error_at_end_) return std::nullopt;
            return 0;
        }
        std::uniform_int_distribution<std::size_t> size(1, buffer.size());
        const std::size_t n = std::min({size(random_), buffer.size(), input_.size() - offset_});
        std::copy_n(input_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }
    bool write(std::string_view bytes) override {
        written.append(bytes);
        return true;
    }

    // Collects every byte the bridge writes back, in order.
    std::string written;
    int reads = 0;

private:
    std::string input_;
    std::size_t offset_ = 0;
    bool error_at_end_;
    std::mt19937 random_;
};

// A 64-character token; the cases below shorten or alter it to test exact matching.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BridgeHead, StopsAtTheBlankLineTheLimitOrTheEnd) {
    // Twenty seeds give twenty different ways the same head arrives in pieces.
    for (unsigned chunking = 1; chunking <= 20; ++chunking) {
        SCOPED_TRACE(chunking);
        MemoryStream complete("GET / HTTP/1.1\r\nA: b\r\n\r\n", false, chunking);
        EXPECT_TRUE(read_bridge_head(complete).starts_with("GET / HTTP/1.1\r\nA: b\r\n\r\n"));

        MemoryStream bare_lf("GET / HTTP/1.1\nA: b\n\nrest", false, chunking);
        EXPECT_EQ(read_bridge_head(bare_lf), "GET / HTTP/1.1\nA: b\n\nrest");

        // A read error after partial input still yields the bytes read so far.
        MemoryStream timed_out("GET / HTTP/1.1\n", true, chunking);
        EXPECT_EQ(read_bridge_head(timed_out), "GET / HTTP/1.1\n");

        // With no blank line in 20000 bytes, the reader stops once it holds at least
        // kBridgeHeadLimit bytes. The last read can add at most one block less one byte beyond
        // that.
        MemoryStream endless(std::string(20000, 'a'), false, chunking);
        const auto head = read_bridge_head(endless);
        EXPECT_GE(head.size(), kBridgeHeadLimit);
        EXPECT_LE(head.size(), kBridgeHeadLimit + kBridgeReadBlock - 1);
    }
}

TEST(BridgeToken, OnlyTheExactHeaderNameAndBearerFormCount) {
    struct Case {
        const char* name;
        std::string line;
        bool authorised;
    };
    // The cases fix the outcomes. The header name must be "Authorization" or all lower case, with
    // a blank after the colon. A lower-case "bearer" or an extra blank after "Bearer" fails. All
    // 64 characters must match. A trailing multi-byte space still authorises.
    const Case cases[] = {
        {"standard", "Authorization: Bearer " + kToken, true},
        {"lower-case name", "authorization: Bearer " + kToken, true},
        {"capitals", "AUTHORIZATION: Bearer " + kToken, false},
        {"no blank after colon", "Authorization:Bearer " + kToken, false},
        {"lower-case bearer", "Authorization: bearer " + kToken, false},
        {"token alone", "Authorization: " + kToken, true},
        {"two blanks after colon", "Authorization:  Bearer " + kToken, true},
        {"bearer twice", "Authorization: Bearer Bearer " + kToken, true},
        {"two blanks after bearer", "Authorization: Bearer  " + kToken, false},
        {"last character differs", "Authorization: Bearer " + kToken.substr(0, 63) + "0", false},
        {"shorter", "Authorization: Bearer " + kToken.substr(0, 63), false},
        {"trailing unicode space", "Authorization: Bearer " + kToken + "\xe3\x80\x80", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "GET /app-update/status HTTP/1.1\r\n" + c.line + "\r\n\r\n";
        EXPECT_EQ(token_matches(presented_token(head), kToken), c.authorised) << presented_token(head);
    }
    // With two Authorization lines the first one is taken, even when only the second holds the
    // right token.
    EXPECT_EQ(presented_token("GET / HTTP/1.1\r\nAuthorization: Bearer wrong\r\nAuthorization: Bearer " + kToken +
                              "\r\n\r\n"),
              "wrong");
    EXPECT_EQ(presented_token("Authorization: Bearer " + kToken + "\r\n\r\n"), "") << "the request line is never a token line";
    EXPECT_EQ(presented_token("GET / HTTP/1.1\r\n\r\nAuthorization: x\r\n"), "x") << "lines after the blank line count";
}

TEST(BridgeRoutes, MethodAndTargetExactly) {
    struct Case {
        const char* request_line;
        BridgeRoute route;
    };
    // Method and target must match exactly, including case. A query string makes the status route
    // unknown. The notify route accepts a query and even a longer path, but only with POST.
    const Case cases[] = {
        {"POST /app-update/install HTTP/1.1\r", BridgeRoute::install},
        {"POST /shell/notify?title=x HTTP/1.1\r", BridgeRoute::notify},
        {"POST /shell/notifyx HTTP/1.1\r", BridgeRoute::notify},
        {"GET /app-update/status HTTP/1.1\r", BridgeRoute::status},
        {"GET  /app-update/status  HTTP/1.1\r", BridgeRoute::status},
        {"GET /app-update/check\r", BridgeRoute::check},
        {"GET /app-update/status?x=1 HTTP/1.1\r", BridgeRoute::unknown},
        {"get /app-update/status HTTP/1.1\r", BridgeRoute::unknown},
        {"GET /shell/notify?title=x HTTP/1.1\r", BridgeRoute::unknown},
        {"GET /nowhere HTTP/1.1\r", BridgeRoute::unknown},
        {"", BridgeRoute::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line);
        // A bare LF and a header line are appended, so only the first line is parsed. The check
        // case without a version shows the trailing CR does not end up in the target.
        const auto line = parse_request_line(std::string(c.request_line) + "\nHost: x\r\n\r\n");
        EXPECT_EQ(match_bridge_route(line.method, line.target), c.route);
    }
}

TEST(BridgeAnswer, UnauthorisedAndUnknownRoutesAnswerExactly) {
    // Tokens are checked before routing: an unknown path without a token gets 401, not 404, and so
    // does an empty request.
    ShellBridge bridge{.token = kToken, .update_state = make_update_state()};
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    // The Content-Length values 23 and 25 are the byte lengths of the two JSON bodies, so the
    // whole answer, headers included, is compared byte for byte.
    const std::string unauthorised =
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"
        "{\"error\":\"not allowed\"}";
    const std::string unknown =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
        "{\"error\":\"unknown route\"}";
    const Case cases[] = {
        {"no token", "GET /nowhere HTTP/1.1\r\n\r\n", unauthorised},
        {"nothing sent", "", unauthorised},
        {"wrong token", "GET /app-update/status HTTP/1.1\r\nAuthorization: Bearer " + std::string(64, '0') + "\r\n\r\n",
         unauthorised},
        {"unknown route", "GET /nowhere HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream(c.request);
        serve_bridge_request(bridge, stream);
        EXPECT_EQ(stream.written, c.answer);
    }
}

TEST(UpdateStatus, FirstStatusIsIdle) {
    // A default UpdateState is idle, with zero counts and null text fields. dump() writes keys in
    // alphabetical order, which the exact string relies on.
    const auto text = update_status_json(UpdateState{}).dump();
    EXPECT_EQ(text, R"({"downloaded":0,"error":null,"state":"idle","total":0,"version":null})");
    EXPECT_EQ(text.size(), 69u);
    // Quotes inside the error text come out escaped in the JSON.
    UpdateState failed{.version = "1.2.3", .error = "no \"quotes\"", .state = "error", .downloaded = 5, .total = 9};
    EXPECT_EQ(update_status_json(failed).dump(),
              R"({"downloaded":5,"error":"no \"quotes\"","state":"error","total":9,"version":"1.2.3"})");
}

}  // namespace
}  // namespace tavrel

#include <chrono>
#include <thread>

#include "identity/loopback_client.h"

namespace tavrel {
namespace {

// The bridge on a real socket. Its thread runs for the rest of the test
// process, as it does in the shell.
TEST(BridgeSocket, SilentConnectionIsAnsweredAfterFiveSeconds) {
    // Port 0 lets the system choose a free port, which is read back from the listener.
    auto listener = platform::TcpListener::bind_loopback(0, 128);
    ASSERT_TRUE(listener.ok()) << listener.error();
    const auto port = listener->local_address()->port;
    // The shared_ptr copied into the lambda keeps the bridge alive for the detached thread. That
    // thread hands the bridge to run_shell_bridge for the rest of the process.
    auto bridge = std::make_shared<ShellBridge>(
        ShellBridge{.token = kToken, .listener = std::move(listener.value()), .update_state = make_update_state()});
    std::thread([bridge] { run_shell_bridge(std::move(*bridge)); }).detach();

    auto address = platform::SocketAddress::loopback_v4(port);
    // Taken before the connect: the bridge's five seconds run from its
    // accept, which can come before the connect returns here.
    const auto begin = std::chrono::steady_clock::now();
    // This client connects and then sends nothing.
    auto silent = platform::TcpStream::connect(address, std::chrono::seconds(1));
    ASSERT_TRUE(silent.ok()) << silent.error();
    // The 10 s receive timeout ends the loop if the bridge never answers. It is longer than the 8
    // s bound below, so the bridge's own limit must be what ends the wait.
    ASSERT_TRUE(silent->set_receive_timeout(std::chrono::seconds(10)).ok());
    std::string answer;
    char buffer[512];
    // Reads until the bridge closes the connection or a receive fails, so the answer holds the
    // whole reply.
    for (;;) {
        auto got = silent->receive(std::span<char>(buffer));
        if (!got.ok() || got.value() == 0) break;
        answer.append(buffer, got.value());
    }
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;

    // The bridge goes on serving after the silent connection.
    auto known = loopback_http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/app-update/nothing",
                                       LoopbackHeader{"authorization", "Bearer " + kToken});
    // A request with the right token to an unknown path gets 404, showing the silent connection
    // did not stop the accept loop.
    ASSERT_TRUE(known.ok()) << known.error();
    EXPECT_EQ(known->status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(known->body, "{\"error\":\"unknown route\"}");
}

}  // namespace
}  // namespace tavrel
