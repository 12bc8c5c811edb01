#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include <optional>
#include <string>
#include <vector>

#include "platform/port_listener.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/socket.h"
#include "support/eventually.h"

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

constexpr const char* kPython = "/usr/bin/python3";
// Listens on argv[1]:argv[2] and accepts until it is ended.
constexpr const char* kListen =
    "import socket, sys\n"
    "s = socket.socket()\n"
    "s.bind((sys.argv[1], int(sys.argv[2])))\n"
    "s.listen(8)\n"
    "while True: s.accept()[0].close()\n";

std::uint16_t free_port() {
    auto listener = TcpListener::bind_loopback(0, 1);
    EXPECT_TRUE(listener) << listener.error();
    return listener ? listener->local_address()->port : 0;
}

// A child process (under the keeper, as the App Host is) ended with the test.
class Child {
public:
    explicit Child(Command command) {
        auto started = spawn(command);
        EXPECT_TRUE(started) << started.error();
        if (started) child_.emplace(std::move(started.value()));
    }
    ~Child() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
    }
    std::int64_t pid() const { return child_ ? child_->pid() : 0; }

private:
    std::optional<ChildProcess> child_;
};

Command listen_command(const std::string& address, std::uint16_t port, bool as_nobody) {
    std::vector<std::string> args = {"-c", kListen, address, std::to_string(port)};
    if (!as_nobody) return {.program = kPython, .args = args};
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kPython});
    return {.program = "/usr/bin/setpriv", .args = args};
}

// The App Host's port is judged by who holds the listening socket, not by
// what it answers: only a socket of this user that the App Host's own
// process tree holds counts as the App Host's.
TEST(PortListener, TheHolderOfTheLoopbackPortIsToldFromTheSocketTable) {
    enum class Listener { none, host_tree, test_process, host_tree_as_nobody, other_address };
    struct Case {
        const char* name;
        Listener listener;
        PortHolder expected;
    };
    const Case cases[] = {
        {"nothing listens", Listener::none, PortHolder::nobody},
        {"a program the App Host's process started", Listener::host_tree, PortHolder::process_tree},
        {"a program of this user outside the App Host's tree", Listener::test_process, PortHolder::other},
        {"a program of another user inside the App Host's tree", Listener::host_tree_as_nobody, PortHolder::other},
        {"a listener on another loopback address", Listener::other_address, PortHolder::nobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listener == Listener::host_tree_as_nobody && ::geteuid() != 0) {
            std::cout << "skipped (needs root to run a listener as another user): " << c.name << "\n";
            continue;
        }
        const std::uint16_t port = free_port();
        ASSERT_NE(port, 0);
        // Stands for the App Host's process when it is not the listener.
        Child idle({.program = kPython, .args = {"-c", "import signal; signal.pause()"}});
        std::optional<Child> listener;
        std::optional<TcpListener> own;
        std::int64_t root = idle.pid();
        switch (c.listener) {
            case Listener::none:
                break;
            case Listener::host_tree:
            case Listener::host_tree_as_nobody:
                listener.emplace(listen_command("127.0.0.1", port, c.listener == Listener::host_tree_as_nobody));
                root = listener->pid();
                break;
            case Listener::test_process: {
                auto bound = TcpListener::bind_loopback(port, 4);
                ASSERT_TRUE(bound) << bound.error();
                own.emplace(std::move(bound.value()));
                break;
            }
            case Listener::other_address:
                listener.emplace(listen_command("127.0.0.2", port, false));
                break;
        }
        if (c.listener != Listener::none) {
            ASSERT_TRUE(tavrel::test::eventually(std::chrono::seconds(30), [port] { return listened(port); }))
                << "the listener never listened";
        }
        auto holder = loopback_port_holder(port, root);
        ASSERT_TRUE(holder.ok()) << holder.error();
        EXPECT_EQ(holder.value(), c.expected);
    }
}

}  // namespace
}  // namespace tavrel::platform
