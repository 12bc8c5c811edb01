#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/port_listener.h"
#include "platform/socket.h"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;

bool listened(std::uint16_t port) {
    auto seen = tcp_port_has_listener(port);
    EXPECT_TRUE(seen.ok()) << seen.error();
    return seen.ok() && seen.value();
}

// Seen while the socket listens and not once it is closed, although a
// connection made to it still holds the port on this side.
TEST(PortListener, SeenWhileListeningAndNotAfter) {
    std::uint16_t port = 0;
    TcpStream client, served;
    {
        auto listener = TcpListener::bind_loopback(0, 4);
        ASSERT_TRUE(listener) << listener.error();
        port = listener->local_address()->port;
        EXPECT_TRUE(listened(port));
        auto connected = TcpStream::connect(*listener->local_address(), 5s);
        ASSERT_TRUE(connected) << connected.error();
        client = std::move(connected.value());
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted) << accepted.error();
        served = std::move(accepted.value());
    }
    EXPECT_FALSE(listened(port));
}

// A listener on the IPv6 loopback address counts as well.
TEST(PortListener, SeenOnTheIpv6Loopback) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    EXPECT_TRUE(listened(ntohs(address.sin6_port)));
    ::close(fd);
}

}  // namespace
}  // namespace tavrel::platform
