/*
 * Tests how the App Host port is chosen: the preferred port, the notice text for a busy port, and
 * choose_host_port against a free port, a live fixture App Host and scripted peers that hold the
 * port. The port notice is shared process-wide state. Each case clears it before choosing and
 * reads current_port_notice afterwards, so the order of these calls matters.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "loopback_peer.h"
#include "main/health_wait.h"
#include "main/loopback_port.h"
#include "main/port_choice.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(PortChoice, PreferredPortIsThePinnedOneOrTheDefault) {
    EXPECT_EQ(preferred_host_port(0), 47831);
    EXPECT_EQ(preferred_host_port(50000), 50000);
    // The notice joins the busy port and the chosen port with colons, and the terminal flag adds a
    // fourth field.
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
    // Waiting for health first means the fixture answers on its port before the choice probes it.
    // The lambda lets the wait see the fixture exit.
    auto healthy = wait_for_host_health(host.port, 30s, [&] { return host.child->try_wait(); });
    ASSERT_TRUE(healthy.ok()) << healthy.error();
    clear_port_notice();
    auto chosen = choose_host_port(host.port);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_NE(chosen.value(), host.port);
    // A healthy App Host on the preferred port gives a notice without the terminal field, and a
    // different port is chosen.
    EXPECT_EQ(current_port_notice(), port_notice_text(host.port, chosen.value(), false));
    (void)host.child->kill();
    (void)host.child->wait();
}

// A program that holds the port and answers slowly or without end must not
// hold up the start: past the probe's deadline or read limit it is foreign.
TEST(PortChoice, HostileHolderOfThePreferredPortEndsTheProbeInTime) {
    struct Case {
        const char* name;
        testing::PeerScript script;
        bool terminal;
    };
    const std::string model = "HTTP/1.1 200 OK\r\n\r\n{\"service\":\"tavrel\"}";
    // Only the first case, a short reply whose body carries the service mark, gets the terminal
    // field. The same mark placed after a 64 KiB header line does not, because the probe stops
    // before reading that far.
    const Case cases[] = {
        {"model server", {.pieces = {model}}, true},
        {"one byte a second", {.pieces = {"H"}, .gap = 1s, .repeat_last = 30}, false},
        {"endless flood", {.pieces = {std::string(64 * 1024, 'x')}, .repeat_last = 4096}, false},
        {"model server mark after a long head",
         {.pieces = {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(64 * 1024, 'p') + "\r\n\r\n{\"service\":\"tavrel\"}"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoopbackPeer holder(c.script);
        ASSERT_TRUE(holder.listening());
        clear_port_notice();
        const auto start = std::chrono::steady_clock::now();
        auto chosen = choose_host_port(holder.port());
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(chosen.ok()) << chosen.error();
        EXPECT_NE(chosen.value(), holder.port());
        EXPECT_EQ(current_port_notice(), port_notice_text(holder.port(), chosen.value(), c.terminal));
        // The bound allows 2 s beyond the probe's 3 s deadline, so a probe that waits out a slow
        // or endless peer still fails the test.
        EXPECT_LT(took, 3s + 2s) << "the probe's deadline is 3 s in all";
    }
}

}  // namespace
}  // namespace tavrel
