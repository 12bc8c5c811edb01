// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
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
#include "platform/win32/listener_tables.h"

using namespace tavrel::platform;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, which is read back through local_address. The peer
// answers "pong" only to exactly "ping", and the client's loop ends on a zero-byte read, which
// needs that connection closed once the peer's lambda ends.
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
    // Bounds each receive so that a missing reply fails the test instead of hanging it.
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
    // The stream's peer is the listener's address, so the ports agree.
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
    // Kept alive without ever sending, so the connection stays open but silent.
    auto held = listener->accept();  // accepted, never answered
    ASSERT_TRUE(held);
    ASSERT_TRUE(stream->set_receive_timeout(200ms));
    char buf[8];
    const auto start = std::chrono::steady_clock::now();
    auto n = stream->receive(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), os_error_text(WSAETIMEDOUT));
    // The lower bound of 150 ms, below the 200 ms time-out, allows for timer granularity. An early
    // return would mean the time-out was not applied.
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

    // A raw socket with SO_REUSEADDR, which on Windows can let a socket bind a port already in
    // use, must still fail to bind.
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
    // Only numeric addresses parse: a host name is refused, not looked up.
    EXPECT_FALSE(parse_socket_address("localhost:80"));
}

namespace {

// The socket calls the platform layer made while a test watched.
struct SocketCall {
    std::string what;  // "connect", or "ioctl" and the control code in hexadecimal
    SOCKET socket;
    std::string input;
};
// Guards g_calls, since the hooks run on whichever thread makes the socket call.
std::mutex g_calls_mutex;
std::vector<SocketCall> g_calls;

using IoctlFn = int(WSAAPI*)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                             LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using ConnectFn = int(WSAAPI*)(SOCKET, const sockaddr*, int);
// The real functions, which the replacements forward each call to.
IoctlFn g_ioctl = nullptr;
ConnectFn g_connect = nullptr;

void note(std::string what, SOCKET socket, std::string input = {}) {
    std::lock_guard lock(g_calls_mutex);
    g_calls.push_back({std::move(what), socket, std::move(input)});
}

// Records the control code and the input buffer's bytes, then passes every argument unchanged to
// the real WSAIoctl, so the socket behaves as it would without the hook.
int WSAAPI noting_ioctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                        LPDWORD returned, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE done) {
    char hex[16];
    // "%08lx" gives the eight-digit lowercase form, such as "98000011", that the test searches
    // for.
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
    // GetProcAddress reads ws2_32's own export, which ImportHook leaves alone because it patches
    // only this program's import table. These pointers therefore stay the real functions while the
    // hooks are in place.
    HMODULE winsock = GetModuleHandleW(L"ws2_32.dll");
    g_ioctl = reinterpret_cast<IoctlFn>(reinterpret_cast<void*>(GetProcAddress(winsock, "WSAIoctl")));
    g_connect = reinterpret_cast<ConnectFn>(reinterpret_cast<void*>(GetProcAddress(winsock, "connect")));
    ASSERT_TRUE(g_ioctl && g_connect);
    std::vector<SocketCall> calls;
    {
        // Both hooks are undone at the closing brace, after the calls are copied and before they
        // are examined.
        helper::ImportHook ioctl("ws2_32.dll", "WSAIoctl", reinterpret_cast<void*>(&noting_ioctl));
        helper::ImportHook connect("ws2_32.dll", "connect", reinterpret_cast<void*>(&noting_connect));
        ASSERT_TRUE(ioctl.installed() && connect.installed());
        auto stream = TcpStream::connect(*listener->local_address(), 5s);
        ASSERT_TRUE(stream) << stream.error();
        // Copied under the lock, since a hooked call on another thread could still append.
        std::lock_guard lock(g_calls_mutex);
        calls = g_calls;
    }
    // Only calls before the first connect are searched, and only those on that connect's socket.
    // An ioctl on another socket, or one after the connect, does not count.
    const auto connected = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.what == "connect"; });
    ASSERT_NE(connected, calls.end()) << "no connect seen";
    const auto asked = std::find_if(calls.begin(), connected, [&](const auto& c) {
        return c.what == "ioctl 98000011" && c.socket == connected->socket;
    });
    ASSERT_NE(asked, connected) << "no SIO_TCP_INITIAL_RTO on the socket before its connect";
    // The input must be exactly four bytes, of which only the first three are compared.
    ASSERT_EQ(asked->input.size(), 4u);
    EXPECT_EQ(asked->input.substr(0, 3), std::string("\xFF\xFF\xFE", 3)) << "rtt 0xFFFF, max SYN retransmissions 0xFE";
}

// The system's table of sockets shows a listener while it listens, and not
// once it is closed, although a connection made to it still holds the port.
TEST(Socket, PortListenerSeenWhileListeningAndNotAfter) {
    std::uint16_t port = 0;
    // Declared outside the block so that both ends outlive the listener, keeping a connection on
    // the port after the listener closes.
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
    // Asked after the listener closed at the brace. The connection still open on the port must not
    // count as a listener.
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
    // Held in an optional so that reset can close the listener while the test goes on.
    std::optional<TcpListener> listener(std::move(bound.value()));
    auto own = loopback_port_holder(port, current_process_id());
    ASSERT_TRUE(own) << own.error();
    // Skips when the system's table gives no owner to judge by.
    if (own.value() == PortHolder::cannot_tell) GTEST_SKIP() << "the system's socket table names no owner";
    EXPECT_EQ(own.value(), PortHolder::process_tree);

    auto other = spawn({.program = helper::self_path(), .args = {"--helper=sleep"},
                        .stdout_mode = StdioMode::null_device, .stderr_mode = StdioMode::null_device});
    ASSERT_TRUE(other) << other.error();
    // Asked while the other child still runs, with that child as the tree's root. This process
    // lies outside its tree, so the answer must be other.
    auto foreign = loopback_port_holder(port, other->pid());
    (void)other->kill();
    (void)other->wait();
    ASSERT_TRUE(foreign) << foreign.error();
    EXPECT_EQ(foreign.value(), PortHolder::other);

    // With the listener closed, no row remains for the port, so nobody holds it.
    listener.reset();
    auto after = loopback_port_holder(port, current_process_id());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after.value(), PortHolder::nobody);
}

namespace {

// Builds the bytes of an owner-pid TCP table: the row count as a DWORD at the start, then the rows
// from offsetof(Table, table). With no rows only the count, 0, is written.
template <class Table, class Row>
std::vector<unsigned char> table_of(const std::vector<Row>& rows) {
    std::vector<unsigned char> bytes(offsetof(Table, table) + rows.size() * sizeof(Row));
    const DWORD count = static_cast<DWORD>(rows.size());
    std::memcpy(bytes.data(), &count, sizeof count);
    if (!rows.empty()) std::memcpy(bytes.data() + offsetof(Table, table), rows.data(), rows.size() * sizeof(Row));
    return bytes;
}

// Ports are stored in network byte order, as Windows fills them, hence htons. Every row is in the
// listen state.
MIB_TCPROW_OWNER_PID v4_row(const char* address, std::uint16_t port, DWORD owner) {
    MIB_TCPROW_OWNER_PID row{};
    row.dwState = MIB_TCP_STATE_LISTEN;
    inet_pton(AF_INET, address, &row.dwLocalAddr);
    row.dwLocalPort = htons(port);
    row.dwOwningPid = owner;
    return row;
}

MIB_TCP6ROW_OWNER_PID v6_row(const char* address, std::uint16_t port, DWORD owner) {
    MIB_TCP6ROW_OWNER_PID row{};
    row.dwState = MIB_TCP_STATE_LISTEN;
    inet_pton(AF_INET6, address, row.ucLocalAddr);
    row.dwLocalPort = htons(port);
    row.dwOwningPid = owner;
    return row;
}

}  // namespace

// The holder check on tables it is handed, whose rows name their owners as
// Windows fills them in (Wine's own table names none): the listener that a
// connection to 127.0.0.1 reaches, the most specific one, must be owned by a
// process of the tree.
TEST(Socket, LoopbackPortHolderIsJudgedByTheOwnerOfTheMostSpecificListener) {
    // This process, and two children of it: one the tree's root where the
    // case says so, the other outside that tree. Each has said a word before
    // the test goes on: Wine can leave a console host behind, holding the
    // test's output, for a child killed while it still starts.
    auto started = [] {
        // Reads up to five bytes of the child's first words, or stops early at end of pipe. The
        // words are not checked, only waited for.
        auto child = spawn({.program = helper::self_path(), .args = {"--helper=talk-then-hang"},
                            .stdin_mode = StdioMode::null_device, .stdout_mode = StdioMode::pipe,
                            .stderr_mode = StdioMode::null_device});
        if (child) {
            auto out = child->take_stdout();
            char word[5];
            std::size_t got = 0;
            while (out && got < sizeof word) {
                const auto read = out->read(std::span<char>(word + got, sizeof word - got));
                if (read.bytes == 0 && !read.interrupted) break;
                got += read.bytes;
            }
        }
        return child;
    };
    auto first = started();
    ASSERT_TRUE(first) << first.error();
    auto second = started();
    ASSERT_TRUE(second) << second.error();
    const auto self = static_cast<DWORD>(current_process_id());
    const auto child = static_cast<DWORD>(first->pid());
    const auto sibling = static_cast<DWORD>(second->pid());
    // Used only in the tables handed in and never bound, so any number serves.
    constexpr std::uint16_t kPort = 47831;
    struct Case {
        const char* name;
        DWORD root;
        std::vector<MIB_TCPROW_OWNER_PID> v4;
        std::vector<MIB_TCP6ROW_OWNER_PID> v6;
        PortHolder expected;
    };
    const Case cases[] = {
        {"nothing on the port", self, {v4_row("127.0.0.1", kPort + 1, sibling)}, {}, PortHolder::nobody},
        {"127.0.0.1 owned by the root", self, {v4_row("127.0.0.1", kPort, self)}, {}, PortHolder::process_tree},
        {"127.0.0.1 owned by a child of the root", self, {v4_row("127.0.0.1", kPort, child)}, {},
         PortHolder::process_tree},
        {"127.0.0.1 owned by a process outside the tree", child, {v4_row("127.0.0.1", kPort, sibling)}, {},
         PortHolder::other},
        {"127.0.0.1 owned by the root's parent", child, {v4_row("127.0.0.1", kPort, self)}, {}, PortHolder::other},
        {"0.0.0.0 owned outside the tree", child, {v4_row("0.0.0.0", kPort, sibling)}, {}, PortHolder::other},
        {"::ffff:127.0.0.1 owned outside the tree", child, {}, {v6_row("::ffff:127.0.0.1", kPort, sibling)},
         PortHolder::other},
        {":: owned outside the tree", child, {}, {v6_row("::", kPort, sibling)}, PortHolder::other_on_wildcard},
        {":: owned outside the tree, 127.0.0.1 by the root", child, {v4_row("127.0.0.1", kPort, child)},
         {v6_row("::", kPort, sibling)}, PortHolder::process_tree},
        {"127.0.0.2 and ::1 owned outside the tree", child, {v4_row("127.0.0.2", kPort, sibling)},
         {v6_row("::1", kPort, sibling)}, PortHolder::nobody},
        {"127.0.0.1 naming no owner", child, {v4_row("127.0.0.1", kPort, 0)}, {}, PortHolder::cannot_tell},
        {"127.0.0.1 naming no owner beside one outside the tree", child,
         {v4_row("127.0.0.1", kPort, 0), v4_row("127.0.0.1", kPort, sibling)}, {}, PortHolder::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerTables tables{.v4 = table_of<MIB_TCPTABLE_OWNER_PID>(c.v4),
                              .v6 = table_of<MIB_TCP6TABLE_OWNER_PID>(c.v6)};
        // Judges the tables handed in rather than the system's own, so owners can be set freely.
        auto holder = loopback_port_holder_in(tables, kPort, c.root);
        ASSERT_TRUE(holder) << holder.error();
        // Compared as numbers so that a failure prints readable values.
        EXPECT_EQ(static_cast<int>(holder.value()), static_cast<int>(c.expected));
    }
    // Both children hang after talking, so they are killed and waited for here.
    for (auto* started : {&first, &second}) {
        (void)(*started)->kill();
        (void)(*started)->wait();
    }
}
