// Local connections on Windows: named pipes named after the guard's path,
// each wait bounded, their handles what the guard's peer checks read.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_guard.h"
#include "platform/local_socket.h"
#include "platform/temp_dir.h"

using namespace tavrel::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A name of this test's own.
std::filesystem::path guard_path(const wchar_t* role) {
    return temp_dir() / (L"tavrel-local-" + std::wstring(role) + L"-" + std::to_wstring(GetCurrentProcessId()) + L".sock");
}

// The connection the listener has waiting, once it has come.
LocalStream accepted(LocalListener& listener) {
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
        auto ready = wait_local_readable(listener, {}, 1000ms);
        EXPECT_TRUE(ready) << ready.error();
        auto got = listener.accept_now();
        EXPECT_TRUE(got) << got.error();
        if (got && *got) return std::move(**got);
    }
    ADD_FAILURE() << "no connection came";
    return {};
}

}  // namespace

// Bytes go both ways; what the server sends just before it closes its end
// still reaches the client, and then the end does. Each end names the other
// as a process of this user.
TEST(LocalSocket, BytesGoBothWaysAndThePeersAreThisUsers) {
    auto listener = LocalListener::listen(guard_path(L"bytes"), 4);
    ASSERT_TRUE(listener) << listener.error();
    auto nothing = listener->accept_now();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing) << "no connection waits yet";

    auto client = LocalStream::connect(guard_path(L"bytes"));
    ASSERT_TRUE(client) << client.error();
    LocalStream server = accepted(*listener);
    ASSERT_TRUE(server.valid());
    EXPECT_TRUE(check_socket_peer_is_own_user(server.native_handle()));
    EXPECT_TRUE(check_socket_peer_is_own_user(client->native_handle()));

    const std::string big(256 << 10, 'x');  // more than the pipe holds
    std::thread sender([&] { EXPECT_TRUE(client->send_all(big, Clock::now() + 60s)); });
    std::string got;
    char buffer[65536];
    while (got.size() < big.size()) {
        auto n = server.receive(buffer, Clock::now() + 60s);
        ASSERT_TRUE(n) << n.error();
        ASSERT_GT(*n, 0u);
        got.append(buffer, *n);
    }
    sender.join();
    EXPECT_EQ(got, big);

    server.send_now("ok\n");
    server.close();
    std::string answer;
    for (;;) {
        auto n = client->receive(buffer, Clock::now() + 30s);
        ASSERT_TRUE(n) << n.error();
        if (*n == 0) break;
        answer.append(buffer, *n);
    }
    EXPECT_EQ(answer, "ok\n");
}

// The wait names what is ready and ends by its time-out when nothing is;
// sends and receives end by their deadlines.
TEST(LocalSocket, WaitsEndByTheirDeadlines) {
    auto listener = LocalListener::listen(guard_path(L"waits"), 4);
    ASSERT_TRUE(listener) << listener.error();
    auto quiet = wait_local_readable(*listener, {}, 100ms);
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(quiet->listener);

    auto a = LocalStream::connect(guard_path(L"waits"));
    ASSERT_TRUE(a) << a.error();
    LocalStream a_served = accepted(*listener);
    auto b = LocalStream::connect(guard_path(L"waits"));
    ASSERT_TRUE(b) << b.error();
    LocalStream b_served = accepted(*listener);
    LocalStream* both[] = {&a_served, &b_served};
    auto none = wait_local_readable(*listener, both, 100ms);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->streams, (std::vector<bool>{false, false}));
    ASSERT_TRUE(b->send_all("x", Clock::now() + 30s));
    auto one = wait_local_readable(*listener, both, 30s);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->streams, (std::vector<bool>{false, true}));

    char buffer[16];
    auto silent = a->receive(buffer, Clock::now() + 200ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), kLocalSocketTimedOut);
    auto now = a->receive_now(buffer);
    ASSERT_TRUE(now) << now.error();
    EXPECT_FALSE(*now);

    const std::string big(1 << 20, 'x');  // more than a peer that never reads takes
    auto stuck = a->send_all(big, Clock::now() + 300ms);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), kLocalSocketTimedOut);
}

// A name nobody serves refuses a connection. (That a second program cannot
// serve a name already served is the system's own rule, which Wine does not
// keep: it is not tested here.)
TEST(LocalSocket, ANameNobodyServesRefuses) {
    auto refused = LocalStream::connect(guard_path(L"nobody"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("(os error 2)"), std::string::npos) << refused.error();
}
