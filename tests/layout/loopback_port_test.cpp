#include <gtest/gtest.h>

#include "main/loopback_port.h"
#include "platform/socket.h"

namespace tavrel {
namespace {

TEST(LoopbackPort, IsFreeAgainWhenReturned) {
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_NE(*port, 0);
    // The listener is gone: the caller's child can bind the port.
    auto listener = platform::TcpListener::bind_loopback(*port, 128);
    ASSERT_TRUE(listener.ok()) << listener.error();
    EXPECT_EQ(listener->local_address()->port, *port);
}

TEST(LoopbackPort, NothingListensOnItAfterwards) {
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    auto conn = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(*port),
                                             std::chrono::milliseconds(800));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), "Connection refused (os error 111)");
}

TEST(LoopbackPort, AHeldPortCannotBeBoundTwice) {
    // The preferred-port test of the App Host launch relies on this refusal.
    auto first = platform::TcpListener::bind_loopback(0, 128);
    ASSERT_TRUE(first.ok());
    auto second = platform::TcpListener::bind_loopback(first->local_address()->port, 128);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace tavrel
