#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "main/listen_wait.h"
#include "main/loopback_port.h"
#include "platform/process_info.h"
#include "platform/socket.h"
#include "platform/socket_wait.h"
#include "support/eventually.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const HostExitProbe running = [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); };

std::uint16_t free_port() {
    auto port = pick_loopback_port();
    EXPECT_TRUE(port.ok()) << port.error();
    return port.ok() ? port.value() : 0;
}

// The gate of an App Host whose tree is this test's process.
ListenerGate own_gate(std::uint16_t port) { return host_listener_gate(port, platform::current_process_id()); }

// The wait ends once the App Host listens, not before, and leaves the
// listener without a connection: the first thing it receives is the health
// probe.
TEST(ListenWait, EndsOnceTheAppHostListensAndConnectsToNothing) {
    const std::uint16_t port = free_port();
    platform::TcpListener listener;
    const auto begin = Clock::now();
    Clock::time_point listening_since;
    // The App Host starts listening only after the wait has looked twice and
    // found nobody.
    std::atomic<int> looks{0};
    const HostExitProbe counting = [&] {
        ++looks;
        return running();
    };
    std::thread host([&] {
        test::eventually(30s, [&] { return looks.load() >= 2; });
        listening_since = Clock::now();
        auto bound = platform::TcpListener::bind_loopback(port, 4);
        ASSERT_TRUE(bound) << bound.error();
        listener = std::move(bound.value());
    });
    const ListenWait result = wait_for_host_listener(own_gate(port), counting, 30s);
    const auto ended = Clock::now();
    host.join();
    EXPECT_EQ(result, ListenWait::listening);
    EXPECT_GE(ended, listening_since);
    EXPECT_LT(ended - begin, 20s);
    platform::WaitSlot pending{.handle = listener.native_handle()};
    ASSERT_TRUE(platform::wait_readable(std::span(&pending, 1), 0ms));
    EXPECT_FALSE(pending.ready) << "a connection is waiting at the listener";
}

TEST(ListenWait, EndsAtOnceWhenTheAppHostHasEnded) {
    const HostExitProbe ended = [] {
        return Result<std::optional<platform::ExitStatus>>(platform::ExitStatus{.by_signal = false, .code = 1});
    };
    const auto begin = Clock::now();
    EXPECT_EQ(wait_for_host_listener(own_gate(free_port()), ended, 30s), ListenWait::host_ended);
    EXPECT_LT(Clock::now() - begin, 10s);
}

// Nobody listens: the wait lasts one health pause, so the health wait's
// first probe goes out no later than its second would have without it.
TEST(ListenWait, NobodyListeningEndsAfterOneHealthPause) {
    const auto begin = Clock::now();
    EXPECT_EQ(wait_for_host_listener(own_gate(free_port()), running), ListenWait::limit_reached);
    const auto took = Clock::now() - begin;
    EXPECT_GE(took, kHealthPause);
    EXPECT_LT(took, 2 * kHealthPause);
}

}  // namespace
}  // namespace tavrel
