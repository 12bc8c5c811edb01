#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "identity/loopback_client.h"
#include "loopback_peer.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "support/system_facts.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::PeerScript;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct AnswerCase {
    const char* name;
    std::vector<std::string> pieces;
    const char* status_line;
    const char* body;
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, AreSplitIntoStatusLineAndBody) {
    const AnswerCase& c = GetParam();
    LoopbackPeer peer({.pieces = c.pieces, .gap = 30ms});
    ASSERT_TRUE(peer.listening());
    auto r = loopback_http_get(peer.url("/api/health"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status_line, c.status_line);
    EXPECT_EQ(r->body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackClient, Answers,
    ::testing::Values(
        AnswerCase{"json_body",
                   {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true,\"uptimeSec\":3}"},
                   "HTTP/1.1 200 OK",
                   "{\"ok\":true,\"uptimeSec\":3}"},
        AnswerCase{"closes_without_answering", {}, "", ""},
        AnswerCase{"bare_line_feeds_do_not_end_the_head",
                   {"HTTP/1.1 200 OK\nContent-Type: text/plain\n\nhello"},
                   "HTTP/1.1 200 OK",
                   ""},
        AnswerCase{"chunked_is_not_decoded",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n", "0\r\n\r\n"},
                   "HTTP/1.1 200 OK",
                   "5\r\nhello\r\n0\r\n\r\n"},
        AnswerCase{"answer_in_many_pieces",
                   {"HTTP/1.", "1 204 No", " Content\r", "\n\r", "\n"},
                   "HTTP/1.1 204 No Content",
                   ""},
        AnswerCase{"no_line_feed_keeps_the_carriage_return", {"HTTP/1.0 200\r"}, "HTTP/1.0 200\r", ""},
        AnswerCase{"body_keeps_later_blank_lines",
                   {"HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb"},
                   "HTTP/1.1 200 OK",
                   "a\r\n\r\nb"},
        AnswerCase{"utf8_text", {"HTTP/1.1 200 \xC3\x9C\r\n\r\n\xE2\x82\xAC"}, "HTTP/1.1 200 \xC3\x9C", "\xE2\x82\xAC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackClient, InvalidUtf8FailsTheExchange) {
    LoopbackPeer peer({.pieces = {"HTTP/1.1 200 OK\r\n\r\n\xFF\xFE"}});
    auto r = loopback_http_get(peer.url("/"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

TEST(LoopbackClient, GetGivesUpOneAndAHalfSecondsAfterTheLastData) {
    LoopbackPeer peer({.pieces = {"HTTP/1.1 200 OK\r\n\r\n{\"uptimeSec\":1}"}, .hold_open = true});
    const auto start = std::chrono::steady_clock::now();
    // A deadline far off, so that only the receive time-out can end it.
    auto r = loopback_http_get(peer.url("/api/health"), 60s);
    const double took = seconds_since(start);
    ASSERT_FALSE(r.ok()) << "a complete answer on a held connection is still a failure";
    EXPECT_EQ(r.error(), platform::os_error_text(test::receive_timed_out_error()));
    EXPECT_GE(took, 1.45);
    EXPECT_LT(took, 3.5);
    EXPECT_TRUE(peer.client_closed()) << "the socket is closed on failure";
}

// Whatever talks on the port, no answer may grow the shell without bound.
TEST(LoopbackClient, AnAnswerPastOneMebibyteFailsTheExchange) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    struct Case {
        const char* name;
        std::size_t body;
        bool ok;
    };
    for (const Case c : {Case{"exactly 1 MiB", kLoopbackMaxAnswer - head.size(), true},
                         Case{"one byte more", kLoopbackMaxAnswer - head.size() + 1, false}}) {
        SCOPED_TRACE(c.name);
        for (const bool get : {true, false}) {
            LoopbackPeer peer({.pieces = {head + std::string(c.body, 'x')}});
            auto r = get ? loopback_http_get(peer.url("/")) : loopback_http_request("GET", peer.url("/"));
            EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
            if (r.ok()) {
                EXPECT_EQ(r->body.size(), c.body);
            } else {
                EXPECT_EQ(r.error(), "the answer is larger than 1048576 bytes");
            }
        }
    }
    // A peer that never stops sending is cut off at the limit, not read for ever.
    LoopbackPeer flood({.pieces = {head, std::string(64 * 1024, 'x')}, .repeat_last = 1024});
    const auto start = std::chrono::steady_clock::now();
    auto r = loopback_http_request("GET", flood.url("/"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the answer is larger than 1048576 bytes");
    EXPECT_LT(seconds_since(start), 10.0);
}

TEST(LoopbackClient, PortProbeEndsAtItsDeadlineAndItsReadLimit) {
    struct Case {
        const char* name;
        PeerScript script;
        const char* error;  // empty: an answer
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n{\"service\":\"tavrel\"}";
    const Case cases[] = {
        {"short answer", {.pieces = {ok}}, ""},
        // Each byte comes well within the receive time-out; only the deadline ends it.
        {"one byte at a time", {.pieces = {"H"}, .gap = 100ms, .repeat_last = 300}, "the answer took longer than 1000 ms"},
        {"answer past the read limit", {.pieces = {"HTTP/1.1 200 OK\r\n\r\n", std::string(4096, ' ')}, .repeat_last = 4},
         "the answer is larger than 16384 bytes"},
        {"endless flood", {.pieces = {std::string(64 * 1024, 'x')}, .repeat_last = 1024},
         "the answer is larger than 16384 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer(c.script);
        const auto start = std::chrono::steady_clock::now();
        auto r = loopback_probe_get(peer.url("/api/health"), {.deadline = 1000ms, .max_answer = 16 * 1024});
        const double took = seconds_since(start);
        if (*c.error == '\0') {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->body, "{\"service\":\"tavrel\"}");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_LT(took, 1.0 + 1.5) << "the deadline holds for the whole exchange";
    }
    EXPECT_EQ(kPortProbeLimits.deadline, 3000ms);
    EXPECT_EQ(kPortProbeLimits.max_answer, 16u * 1024u);
}

// The error of a failed call, or what it got when it did not fail.
template <typename T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "no error" : r.error();
}

// A peer that sends a byte now and then, each well within the receive
// time-out, is cut off when the whole exchange has taken its deadline.
TEST(LoopbackClient, EveryExchangeEndsByItsDeadline) {
    struct Case {
        const char* name;
        std::function<std::string(const LoopbackPeer&)> call;
        const char* error;
    };
    const Case cases[] = {
        {"GET, given deadline",
         [](const LoopbackPeer& p) { return error_of(loopback_http_get(p.url("/api/health"), 1000ms)); },
         "the answer took longer than 1000 ms"},
        {"GET, its own deadline", [](const LoopbackPeer& p) { return error_of(loopback_http_get(p.url("/api/health"))); },
         "the answer took longer than 2300 ms"},
        {"request, given deadline",
         [](const LoopbackPeer& p) {
             return error_of(loopback_http_request("POST", p.url("/api/control/shutdown"),
                                                   LoopbackHeader{"x-tavrel-shutdown", "t"}, 1000ms));
         },
         "the answer took longer than 1000 ms"},
        {"yes/no GET, given deadline",
         [](const LoopbackPeer& p) { return error_of(loopback_get_succeeds(p.url("/"), 1000ms)); },
         "the answer took longer than 1000 ms"},
        {"yes/no GET, its own deadline",
         [](const LoopbackPeer& p) { return error_of(loopback_get_succeeds(p.url("/"))); },
         "the answer took longer than 2300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A whole answer, then one more byte every 100 ms for 30 s.
        LoopbackPeer peer({.pieces = {"HTTP/1.1 200 OK\r\n\r\n{\"uptimeSec\":1}", " "}, .gap = 100ms, .repeat_last = 300});
        EXPECT_EQ(c.call(peer), c.error);
    }
    EXPECT_EQ(kLoopbackGetDeadline, 2300ms);
    EXPECT_EQ(kLoopbackRequestDeadline, 20800ms);
}

// Waits the shipped 20 s; labelled "slow" and run beside the other tests.
TEST(LoopbackClientSlow, RequestGivesUpTwentySecondsAfterTheLastData) {
    LoopbackPeer peer({.pieces = {"HTTP/1.1 202 Accepted\r\n\r\n"}, .hold_open = true});
    const auto start = std::chrono::steady_clock::now();
    // A deadline far off, so that only the receive time-out can end it.
    auto r = loopback_http_request("GET", peer.url("/api/control/status"), std::nullopt, 60s);
    const double took = seconds_since(start);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), platform::os_error_text(test::receive_timed_out_error()));
    EXPECT_GE(took, 19.9);
    EXPECT_LT(took, 24.0);
}

// Waits the shipped 20.8 s; labelled "slow" and run beside the other tests.
TEST(LoopbackClientSlow, RequestEndsByItsOwnDeadline) {
    // A whole answer, then one more byte every 200 ms for 60 s.
    LoopbackPeer peer({.pieces = {"HTTP/1.1 200 OK\r\n\r\n{}", " "}, .gap = 200ms, .repeat_last = 300});
    EXPECT_EQ(error_of(loopback_http_request("POST", peer.url("/api/control/shutdown"),
                                             LoopbackHeader{"x-tavrel-shutdown", "t"})),
              "the answer took longer than 20800 ms");
}

TEST(LoopbackClient, EachReceiveHasItsOwnTimeOut) {
    // Five pieces 0.8 s apart: over 3 s in all, but no single wait of 1.5 s.
    LoopbackPeer peer({.pieces = {"HTTP/1.1 ", "200 ", "OK\r\n", "\r\n", "{}"}, .gap = 800ms});
    auto r = loopback_http_get(peer.url("/"), 60s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "{}");
}

struct RequestCase {
    const char* name;
    std::function<Result<LoopbackResponse>(const LoopbackPeer&)> call;
    std::function<std::string(const LoopbackPeer&)> expected;
};

class RequestBytes : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytes, AreExactlyAsWritten) {
    const RequestCase& c = GetParam();
    LoopbackPeer peer({.pieces = {"HTTP/1.1 200 OK\r\n\r\n"}});
    auto r = c.call(peer);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(peer.request(), c.expected(peer));
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackClient, RequestBytes,
    ::testing::Values(
        RequestCase{"shutdown_request",
                    [](const LoopbackPeer& p) {
                        return loopback_http_request(
                            "POST", "http://127.0.0.1:" + std::to_string(p.port()) + "/api/control/shutdown",
                            LoopbackHeader{"x-tavrel-shutdown", std::string(64, 'a')});
                    },
                    [](const LoopbackPeer& p) {
                        return "POST /api/control/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(p.port()) + "\r\nx-tavrel-shutdown: " + std::string(64, 'a') +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    }},
        RequestCase{"request_without_extra_header",
                    [](const LoopbackPeer& p) { return loopback_http_request("GET", p.url("/api/control/status")); },
                    [](const LoopbackPeer& p) {
                        return "GET /api/control/status HTTP/1.1\r\nHost: " + p.authority() +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    }},
        RequestCase{"get_without_path_sends_slash",
                    [](const LoopbackPeer& p) { return loopback_http_get("http://" + p.authority()); },
                    [](const LoopbackPeer& p) {
                        return "GET / HTTP/1.1\r\nHost: " + p.authority() + "\r\nConnection: close\r\n\r\n";
                    }},
        RequestCase{"get_sends_query_and_fragment_unchanged",
                    [](const LoopbackPeer& p) { return loopback_http_get(p.url("/a/../b?x=1&y=%2F z#/frag")); },
                    [](const LoopbackPeer& p) {
                        return "GET /a/../b?x=1&y=%2F z#/frag HTTP/1.1\r\nHost: " + p.authority() +
                               "\r\nConnection: close\r\n\r\n";
                    }},
        RequestCase{"method_and_header_are_not_checked",
                    [](const LoopbackPeer& p) {
                        return loopback_http_request("get", p.url("/"), LoopbackHeader{"X A", "b\tc"});
                    },
                    [](const LoopbackPeer& p) {
                        return "get / HTTP/1.1\r\nHost: " + p.authority() +
                               "\r\nX A: b\tc\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackClient, SpeaksToIpv6Loopback) {
    LoopbackPeer peer({.pieces = {"HTTP/1.1 200 OK\r\n\r\nv6"}, .v6 = true});
    if (!peer.listening()) GTEST_SKIP() << "no IPv6 loopback here";
    auto r = loopback_http_get(peer.url("/x"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "v6");
    EXPECT_EQ(peer.request(), "GET /x HTTP/1.1\r\nHost: [::1]:" + std::to_string(peer.port()) +
                                  "\r\nConnection: close\r\n\r\n");
}

struct RefusalCase {
    const char* name;
    std::string (*url)(std::uint16_t port);
    std::string (*error)(std::uint16_t port);
};

class UrlRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UrlRefusals, FailWithoutConnecting) {
    const RefusalCase& c = GetParam();
    auto listener = platform::TcpListener::bind_loopback(0, 8);
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = listener->local_address()->port;
    const std::string url = c.url(port);
    for (auto r : {loopback_http_get(url), loopback_http_request("POST", url)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error(port));
    }
    auto ok = loopback_get_succeeds(url);
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error(), c.error(port));
    EXPECT_TRUE(testing::nobody_connected(*listener));
}

std::string p(std::uint16_t port) { return std::to_string(port); }
std::string only_http(std::uint16_t) { return "only http:// is supported"; }

INSTANTIATE_TEST_SUITE_P(
    LoopbackClient, UrlRefusals,
    ::testing::Values(
        RefusalCase{"upper_case_scheme", [](auto port) { return "HTTP://127.0.0.1:" + p(port) + "/"; }, only_http},
        RefusalCase{"https", [](auto port) { return "https://127.0.0.1:" + p(port) + "/"; }, only_http},
        RefusalCase{"no_scheme", [](auto port) { return "127.0.0.1:" + p(port) + "/"; }, only_http},
        RefusalCase{"scheme_without_slashes", [](auto port) { return "http:127.0.0.1:" + p(port); }, only_http},
        RefusalCase{"localhost",
                    [](auto port) { return "http://localhost:" + p(port) + "/api/health"; },
                    [](auto port) { return "bad authority localhost:" + p(port) + ": invalid socket address syntax"; }},
        RefusalCase{"missing_port", [](auto) { return std::string("http://127.0.0.1/api/health"); },
                    [](auto) { return std::string("bad authority 127.0.0.1: invalid socket address syntax"); }},
        RefusalCase{"empty_authority", [](auto) { return std::string("http:///x"); },
                    [](auto) { return std::string("bad authority : invalid socket address syntax"); }},
        RefusalCase{"port_too_large", [](auto) { return std::string("http://127.0.0.1:65536/"); },
                    [](auto) { return std::string("bad authority 127.0.0.1:65536: invalid socket address syntax"); }},
        RefusalCase{"unbracketed_ipv6", [](auto port) { return "http://::1:" + p(port) + "/"; },
                    [](auto port) { return "bad authority ::1:" + p(port) + ": invalid socket address syntax"; }},
        RefusalCase{"user_info", [](auto port) { return "http://u@127.0.0.1:" + p(port) + "/"; },
                    [](auto port) { return "bad authority u@127.0.0.1:" + p(port) + ": invalid socket address syntax"; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackClient, RefusedConnectionGivesTheSystemText) {
    std::uint16_t port;
    {
        auto listener = platform::TcpListener::bind_loopback(0, 1);
        ASSERT_TRUE(listener.ok());
        port = listener->local_address()->port;
    }
    auto r = loopback_http_get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(r.ok());
    const int refused = test::connection_refused_error();
    EXPECT_EQ(r.error(), platform::os_error_text(refused));
    EXPECT_TRUE(r.error().ends_with(" (os error " + std::to_string(refused) + ")")) << r.error();
}

TEST(LoopbackClient, ConnectGivesUpAfterEightHundredMilliseconds) {
    // A listener that never accepts and whose queue is full drops new
    // handshakes, so the connect neither succeeds nor is refused.
    auto listener = platform::TcpListener::bind_loopback(0, 0);
    ASSERT_TRUE(listener.ok());
    const auto address = *listener->local_address();
    std::vector<platform::TcpStream> fillers;
    for (int i = 0; i < 4; ++i) {
        auto s = platform::TcpStream::connect(address, 200ms);
        if (!s) break;
        fillers.push_back(std::move(*s));
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = loopback_http_get("http://" + address.text() + "/");
    const double took = seconds_since(start);
    if (r.ok() || r.error() != "connection timed out") {
        GTEST_SKIP() << "this kernel did not drop the handshake: "
                     << (r.ok() ? r->status_line : r.error());
    }
    EXPECT_GE(took, 0.75);
    EXPECT_LT(took, 2.0);
}

struct SuccessCase {
    const char* name;
    const char* status_line;
    bool succeeds;
};

class GetSucceeds : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(GetSucceeds, TestsTheStatusLineOnly) {
    const SuccessCase& c = GetParam();
    LoopbackPeer peer({.pieces = {std::string(c.status_line) + "\r\n\r\n{\"uptimeSec\":1}"}});
    auto r = loopback_get_succeeds(peer.url("/"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.succeeds);
}

INSTANTIATE_TEST_SUITE_P(LoopbackClient, GetSucceeds,
                         ::testing::Values(SuccessCase{"status_200", "HTTP/1.1 200 OK", true},
                                           SuccessCase{"status_204", "HTTP/1.1 204 No Content", true},
                                           SuccessCase{"status_201", "HTTP/1.1 201 Created", false},
                                           SuccessCase{"status_404", "HTTP/1.1 404 Not Found", false},
                                           SuccessCase{"status_503", "HTTP/1.1 503 Service Unavailable", false},
                                           SuccessCase{"substring_anywhere", "HTTP/1.1 404 Not 2004", true},
                                           SuccessCase{"no_blank_before", "HTTP/1.1\t200 OK", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackClient, GetSucceedsPassesTransportErrorsUp) {
    LoopbackPeer peer({.pieces = {"HTTP/1.1 200 OK\r\n\r\n\xC0"}});
    auto r = loopback_get_succeeds(peer.url("/"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace tavrel
