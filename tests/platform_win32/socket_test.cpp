#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper.h"
#include "import_hook.h"
#include "platform/os_error.h"
#include "platform/port_listener.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/socket.h"

using namespace tavrel::platform;
using namespace std::chrono_literals;

TEST(Socket, LoopbackExchange) {
    auto listener = TcpListener::bind_loopback(0, 128);
    ASSERT_TRUE(listener) << listener.error();
    auto where = listener->local_address();
    ASSERT_TRUE(where);
    EXPECT_EQ(where->text().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(where->port, 0);
    std::thread peer([&] {
        auto conn = listener->accept();
        ASSERT_TRUE(conn) << conn.error();
        char buf[16];
        auto n = conn->receive(buf);
        ASSERT_TRUE(n);
        ASSERT_TRUE(conn->send_all(std::string_view(buf, *n) == "ping" ? "pong" : "????"));
    });
    auto stream = TcpStream::connect(*where, 800ms);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(stream->set_receive_timeout(5s));
    ASSERT_TRUE(stream->send_all("ping"));
    std::string answer;
    char buf[16];
    for (;;) {
        auto n = stream->receive(buf);
        ASSERT_TRUE(n) << n.error();
        if (*n == 0) break;
        answer.append(buf, *n);
    }
    EXPECT_EQ(answer, "pong");
    EXPECT_EQ(stream->peer_address()->port, where->port);
    peer.join();
}

// Nobody listens: the refusal comes at once, as the system words it.
TEST(Socket, RefusedConnectCarriesTheSystemMessage) {
    std::uint16_t port;
    {
        auto listener = TcpListener::bind_loopback(0, 1);
        ASSERT_TRUE(listener);
        port = listener->local_address()->port;
    }
    auto stream = TcpStream::connect(SocketAddress::loopback_v4(port), 800ms);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), os_error_text(WSAECONNREFUSED));
    EXPECT_TRUE(stream.error().ends_with(" (os error 10061)")) << stream.error();
}

TEST(Socket, ReceiveTimeOutEndsASilentExchange) {
    auto listener = TcpListener::bind_loopback(0, 128);
    ASSERT_TRUE(listener);
    auto stream = TcpStream::connect(*listener->local_address(), 800ms);
    ASSERT_TRUE(stream) << stream.error();
    auto held = listener->accept();  // accepted, never answered
    ASSERT_TRUE(held);
    ASSERT_TRUE(stream->set_receive_timeout(200ms));
    char buf[8];
    const auto start = std::chrono::steady_clock::now();
    auto n = stream->receive(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), os_error_text(WSAETIMEDOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// With exclusive use no second socket can bind a port that one listens on,
// whatever options it sets.
TEST(Socket, ListenerHoldsItsPortExclusively) {
    auto first = TcpListener::bind_loopback(0, 128);
    ASSERT_TRUE(first);
    const auto port = first->local_address()->port;
    auto second = TcpListener::bind_loopback(port, 128);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), os_error_text(WSAEADDRINUSE));

    SOCKET intruder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(intruder, INVALID_SOCKET);
    const BOOL one = TRUE;
    setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(intruder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << "another program must not take the port over";
    closesocket(intruder);
}

TEST(Socket, AddressesParseAsOnEveryPlatform) {
    EXPECT_EQ(parse_socket_address("127.0.0.1:8080")->port, 8080);
    EXPECT_FALSE(parse_socket_address("localhost:80"));
}

namespace {

// The socket calls the platform layer made while a test watched.
struct SocketCall {
    std::string what;  // "connect", or "ioctl" and the control code in hexadecimal
    SOCKET socket;
    std::string input;
};
std::mutex g_calls_mutex;
std::vector<SocketCall> g_calls;

using IoctlFn = int(WSAAPI*)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                             LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using ConnectFn = int(WSAAPI*)(SOCKET, const sockaddr*, int);
IoctlFn g_ioctl = nullptr;
ConnectFn g_connect = nullptr;

void note(std::string what, SOCKET socket, std::string input = {}) {
    std::lock_guard lock(g_calls_mutex);
    g_calls.push_back({std::move(what), socket, std::move(input)});
}

int WSAAPI noting_ioctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                        LPDWORD returned, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE done) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(code));
    note(std::string("ioctl ") + hex, s, in != nullptr ? std::string(static_cast<const char*>(in), in_size) : "");
    return g_ioctl(s, code, in, in_size, out, out_size, returned, overlapped, done);
}

int WSAAPI noting_connect(SOCKET s, const sockaddr* address, int length) {
    note("connect", s);
    return g_connect(s, address, length);
}

}  // namespace

// Windows repeats an unanswered SYN for about 2 s even on the loopback
// interface: every loopback connect first asks for no repeats
// (SIO_TCP_INITIAL_RTO, code 0x98000011: round-trip time unspecified, no SYN
// retransmission), on the socket it then connects.
TEST(Socket, LoopbackConnectAsksForNoSynRepeatsBeforeConnecting) {
    auto listener = TcpListener::bind_loopback(0, 4);
    ASSERT_TRUE(listener) << listener.error();
    HMODULE winsock = GetModuleHandleW(L"ws2_32.dll");
    g_ioctl = reinterpret_cast<IoctlFn>(reinterpret_cast<void*>(GetProcAddress(winsock, "WSAIoctl")));
    g_connect = reinterpret_cast<ConnectFn>(reinterpret_cast<void*>(GetProcAddress(winsock, "connect")));
    ASSERT_TRUE(g_ioctl && g_connect);
    std::vector<SocketCall> calls;
    {
        helper::ImportHook ioctl("ws2_32.dll", "WSAIoctl", reinterpret_cast<void*>(&noting_ioctl));
        helper::ImportHook connect("ws2_32.dll", "connect", reinterpret_cast<void*>(&noting_connect));
        ASSERT_TRUE(ioctl.installed() && connect.installed());
        auto stream = TcpStream::connect(*listener->local_address(), 5s);
        ASSERT_TRUE(stream) << stream.error();
        std::lock_guard lock(g_calls_mutex);
        calls = g_calls;
    }
    const auto connected = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.what == "connect"; });
    ASSERT_NE(connected, calls.end()) << "no connect seen";
    const auto asked = std::find_if(calls.begin(), connected, [&](const auto& c) {
        return c.what == "ioctl 98000011" && c.socket == connected->socket;
    });
    ASSERT_NE(asked, connected) << "no SIO_TCP_INITIAL_RTO on the socket before its connect";
    ASSERT_EQ(asked->input.size(), 4u);
    EXPECT_EQ(asked->input.substr(0, 3), std::string("\xFF\xFF\xFE", 3)) << "rtt 0xFFFF, max SYN retransmissions 0xFE";
}

// The system's table of sockets shows a listener while it listens, and not
// once it is closed, although a connection made to it still holds the port.
TEST(Socket, PortListenerSeenWhileListeningAndNotAfter) {
    std::uint16_t port = 0;
    TcpStream client, served;
    {
        auto listener = TcpListener::bind_loopback(0, 4);
        ASSERT_TRUE(listener) << listener.error();
        port = listener->local_address()->port;
        auto seen = tcp_port_has_listener(port);
        ASSERT_TRUE(seen) << seen.error();
        EXPECT_TRUE(seen.value());
        auto connected = TcpStream::connect(*listener->local_address(), 5s);
        ASSERT_TRUE(connected) << connected.error();
        client = std::move(connected.value());
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted) << accepted.error();
        served = std::move(accepted.value());
    }
    auto seen = tcp_port_has_listener(port);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_FALSE(seen.value());
}

// The port's holder is told by the owning process in the table: a listener
// of this process belongs to this process's tree, not to another's.
TEST(Socket, LoopbackPortHolderIsTheOwningProcessTree) {
    auto bound = TcpListener::bind_loopback(0, 4);
    ASSERT_TRUE(bound) << bound.error();
    const std::uint16_t port = bound->local_address()->port;
    std::optional<TcpListener> listener(std::move(bound.value()));
    auto own = loopback_port_holder(port, current_process_id());
    if (!own && own.error().find("names no owner") != std::string::npos) GTEST_SKIP() << own.error();
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own.value(), PortHolder::process_tree);

    auto other = spawn({.program = helper::self_path(), .args = {"--helper=sleep"},
                        .stdout_mode = StdioMode::null_device, .stderr_mode = StdioMode::null_device});
    ASSERT_TRUE(other) << other.error();
    auto foreign = loopback_port_holder(port, other->pid());
    (void)other->kill();
    (void)other->wait();
    ASSERT_TRUE(foreign) << foreign.error();
    EXPECT_EQ(foreign.value(), PortHolder::other);

    listener.reset();
    auto after = loopback_port_holder(port, current_process_id());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after.value(), PortHolder::nobody);
}
