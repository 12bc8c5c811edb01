#include <winsock2.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string_view>

#include "platform/os_error.h"
#include "platform/socket.h"
#include "platform/socket_wait.h"

using namespace tavrel::platform;
using namespace std::chrono_literals;

namespace {

TcpListener nonblocking_listener() {
    auto listener = TcpListener::bind_loopback(0, 16);
    EXPECT_TRUE(listener) << listener.error();
    EXPECT_TRUE(set_nonblocking(*listener));
    return std::move(*listener);
}

}  // namespace

TEST(SocketWait, AcceptNowWouldBlockWithNothingPending) {
    TcpListener listener = nonblocking_listener();
    const AcceptAttempt attempt = accept_now(listener);
    EXPECT_EQ(attempt.failure, AcceptFailure::would_block);
    EXPECT_FALSE(attempt.stream.valid());
}

// The listener's slot stays unready until its time-out while nobody
// connects, then wakes for a connection; the accepted stream is served
// without blocking: nothing yet, the bytes, then the peer's end.
TEST(SocketWait, WaitSeesAConnectionAndATimeOut) {
    TcpListener listener = nonblocking_listener();
    std::array<WaitSlot, 1> slots{WaitSlot{.handle = listener.native_handle()}};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_readable(slots, 50ms));
    EXPECT_FALSE(slots[0].ready);
    // The system's timer may end a wait up to one tick early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

    auto client = TcpStream::connect(*listener.local_address(), 5s);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(wait_readable(slots, 10s));
    ASSERT_TRUE(slots[0].ready);
    AcceptAttempt accepted = accept_now(listener);
    ASSERT_EQ(accepted.failure, AcceptFailure::none);
    ASSERT_TRUE(accepted.stream.valid());
    EXPECT_EQ(accept_now(listener).failure, AcceptFailure::would_block);

    char buffer[16];
    auto nothing = receive_now(accepted.stream, buffer);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(nothing->has_value());

    ASSERT_TRUE(client->send_all("ping"));
    std::array<WaitSlot, 1> stream_slot{WaitSlot{.handle = accepted.stream.native_handle()}};
    ASSERT_TRUE(wait_readable(stream_slot, 10s));
    ASSERT_TRUE(stream_slot[0].ready);
    auto got = receive_now(accepted.stream, buffer);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::string_view(buffer, **got), "ping");

    client->close();
    ASSERT_TRUE(wait_readable(stream_slot, 10s));
    ASSERT_TRUE(stream_slot[0].ready);
    auto end = receive_now(accepted.stream, buffer);
    ASSERT_TRUE(end) << end.error();
    ASSERT_TRUE(end->has_value());
    EXPECT_EQ(**end, 0u);

    // The accepted connection blocks as usual: a receive with a time-out
    // waits for it rather than failing at once as a non-blocking one would.
    auto client2 = TcpStream::connect(*listener.local_address(), 5s);
    ASSERT_TRUE(client2) << client2.error();
    ASSERT_TRUE(wait_readable(slots, 10s));
    AcceptAttempt second = accept_now(listener);
    ASSERT_EQ(second.failure, AcceptFailure::none);
    ASSERT_TRUE(second.stream.set_receive_timeout(50ms));
    auto timed_out = second.stream.receive(buffer);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), os_error_text(WSAETIMEDOUT));
}
