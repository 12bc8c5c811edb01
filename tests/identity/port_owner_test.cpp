#include <gtest/gtest.h>

#include "identity/port_owner.h"

namespace tavrel {
namespace {

struct OwnerCase {
    const char* name;
    const char* status_line;
    const char* body;
    PortOwner owner;
};

class PortOwners : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(PortOwners, AreToldFromTheAnswer) {
    const OwnerCase& c = GetParam();
    EXPECT_EQ(identify_port_owner(c.status_line, c.body), c.owner);
}

constexpr const char* ok = "HTTP/1.1 200 OK";

INSTANTIATE_TEST_SUITE_P(
    PortOwner, PortOwners,
    ::testing::Values(
        OwnerCase{"app_host", ok, R"({"ok":true,"uptimeSec":12})", PortOwner::AppHost},
        OwnerCase{"terminal_server", ok, R"({"service":"tavrel"})", PortOwner::TerminalModelServer},
        OwnerCase{"service_wins_over_uptime", ok, R"({"uptimeSec":1,"service" : "tavrel"})",
                  PortOwner::TerminalModelServer},
        OwnerCase{"white_space_around_colon", ok, "{\"service\"\t\n :\r\n \"tavrel\"}",
                  PortOwner::TerminalModelServer},
        OwnerCase{"unicode_white_space_around_colon", ok,
                  "{\"service\"\xC2\xA0:\xE3\x80\x80\"tavrel\"}", PortOwner::TerminalModelServer},
        OwnerCase{"non_white_space_before_colon", ok, "{\"service\"\xE2\x80\x8B:\"tavrel\",\"uptimeSec\":1}",
                  PortOwner::AppHost},
        OwnerCase{"capitals_are_not_the_mark", ok, R"({"service":"TAVREL","uptimeSec":1})", PortOwner::AppHost},
        OwnerCase{"capitals_without_uptime", ok, R"({"service":"Tavrel"})", PortOwner::Other},
        OwnerCase{"longer_value_is_not_the_mark", ok, R"({"service":"tavrel-app","uptimeSec":1})",
                  PortOwner::AppHost},
        OwnerCase{"longer_value_without_uptime", ok, R"({"service":"tavrelx"})", PortOwner::Other},
        OwnerCase{"service_first_as_value_then_as_key", ok, R"({"name":"service","service":"tavrel"})",
                  PortOwner::TerminalModelServer},
        OwnerCase{"key_at_any_depth", ok, R"({"a":{"b":["x",{"service": "tavrel"}]}})",
                  PortOwner::TerminalModelServer},
        OwnerCase{"uptime_as_a_string_value_counts", ok, R"({"field":"uptimeSec"})", PortOwner::AppHost},
        OwnerCase{"uptime_without_quotes", ok, R"({uptimeSec:1})", PortOwner::Other},
        OwnerCase{"empty_body", ok, "", PortOwner::Other},
        OwnerCase{"other_json", ok, R"({"status":"ok"})", PortOwner::Other},
        OwnerCase{"status_503", "HTTP/1.1 503 Service Unavailable", R"({"uptimeSec":1})", PortOwner::Other},
        OwnerCase{"status_503_with_service", "HTTP/1.1 503 Busy", R"({"service":"tavrel"})", PortOwner::Other},
        OwnerCase{"status_500", "HTTP/1.1 500 Internal Server Error", R"({"ok":true,"uptimeSec":12})", PortOwner::Other},
        OwnerCase{"one_word_status_line", "HTTP/1.1", R"({"uptimeSec":1})", PortOwner::Other},
        OwnerCase{"one_word_that_looks_like_status", "200", R"({"uptimeSec":1})", PortOwner::Other},
        OwnerCase{"empty_status_line", "", R"({"uptimeSec":1})", PortOwner::Other},
        OwnerCase{"leading_and_repeated_white_space", "  HTTP/1.0 \t 204", R"({"uptimeSec":0})",
                  PortOwner::AppHost},
        OwnerCase{"unicode_white_space_between_words", "HTTP/1.1\xE2\x80\x83" "299 X", R"({"uptimeSec":0})",
                  PortOwner::AppHost},
        OwnerCase{"second_word_only_begins_with_2", "HTTP/1.1 2xx", R"({"uptimeSec":0})", PortOwner::AppHost},
        OwnerCase{"status_1xx", "HTTP/1.1 101 Switching", R"({"uptimeSec":0})", PortOwner::Other}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
