#include <gtest/gtest.h>

#include "helpers.h"
#include "main/health_wait.h"
#include "main/loopback_port.h"
#include "main/port_choice.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(PortChoice, PreferredPortIsThePinnedOneOrTheDefault) {
    EXPECT_EQ(preferred_host_port(0), 47831);
    EXPECT_EQ(preferred_host_port(50000), 50000);
    EXPECT_EQ(port_notice_text(47831, 50001, false), "busy:47831:50001");
    EXPECT_EQ(port_notice_text(47831, 50001, true), "busy:47831:50001:terminal");
}

TEST(PortChoice, FreePreferredPortIsUsedWithoutNotice) {
    auto free_port = pick_loopback_port();
    ASSERT_TRUE(free_port.ok());
    clear_port_notice();
    auto chosen = choose_host_port(free_port.value());
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(chosen.value(), free_port.value());
    EXPECT_FALSE(current_port_notice().has_value());
}

TEST(PortChoice, PortHeldByAnotherAppHostGivesANoticeWithoutTerminal) {
    test::TempDir out;
    auto host = test::start_fixture_host("record.mjs", out.path());
    auto healthy = wait_for_host_health(host.port, 30s, [&] { return host.child->try_wait(); });
    ASSERT_TRUE(healthy.ok()) << healthy.error();
    clear_port_notice();
    auto chosen = choose_host_port(host.port);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_NE(chosen.value(), host.port);
    EXPECT_EQ(current_port_notice(), port_notice_text(host.port, chosen.value(), false));
    (void)host.child->kill();
    (void)host.child->wait();
}

}  // namespace
}  // namespace tavrel
