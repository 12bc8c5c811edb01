#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper.h"
#include "platform/child_output.h"
#include "platform/port_listener.h"
#include "platform/posix/port_holder.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/socket.h"
#include "support/eventually.h"

namespace tavrel::platform {

void PrintTo(PortHolder holder, std::ostream* out) {
    constexpr const char* kNames[] = {"nobody", "process_tree", "cannot_tell", "other", "other_on_wildcard"};
    *out << kNames[static_cast<int>(holder)];
}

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

std::uint16_t free_port() {
    auto listener = TcpListener::bind_loopback(0, 1);
    EXPECT_TRUE(listener) << listener.error();
    return listener ? listener->local_address()->port : 0;
}

// A child process ended with the test.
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
    ChildProcess& process() { return *child_; }

private:
    std::optional<ChildProcess> child_;
};

enum class Who { tree, this_user_outside, another_user, another_user_in_tree };

// A listener of helper::kListenScript, as this test's user or as user
// 65534; `ready` once it said it listens.
struct ListenerChild {
    ListenerChild(Who who, const std::string& address, std::uint16_t port, bool v6only)
        : child(command(who, address, port, v6only)) {
        if (child.pid() == 0) return;
        auto said = child.process().take_stdout();
        std::string line;
        char c = 0;
        while (said) {
            const auto got = said->read(std::span<char>(&c, 1));
            if (got.interrupted) continue;
            if (got.bytes == 0 || c == '\n') break;
            line += c;
        }
        ready = line.starts_with("listening");
    }
    static Command command(Who who, const std::string& address, std::uint16_t port, bool v6only) {
        std::vector<std::string> args = {"-c", helper::kListenScript, address, std::to_string(port), v6only ? "1" : "0"};
        Command command{.program = kPython, .args = args, .current_dir = std::filesystem::path("/"),
                        .stdin_mode = StdioMode::null_device, .stdout_mode = StdioMode::pipe};
        if (who == Who::another_user || who == Who::another_user_in_tree) {
            command.args.insert(command.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kPython});
            command.program = "/usr/bin/setpriv";
        }
        return command;
    }
    Child child;
    bool ready = false;
};

bool ipv6_here() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The App Host's port is judged by who holds the listener that a connection
// to 127.0.0.1:port reaches, the most specific one (127.0.0.1, then
// 0.0.0.0, then a dual-stack ::, with the IPv4-mapped forms), read from the
// socket table, not from what it answers: only a socket of this user that
// the App Host's own process tree holds counts as the App Host's. The
// connection itself is made too, to show what it reaches.
TEST(PortListener, TheHolderIsThatOfTheListenerAConnectionTo127001Reaches) {
    struct Listening {
        Who who;
        const char* address;
        bool v6only = false;
    };
    struct Case {
        const char* name;
        std::vector<Listening> listeners;
        PortHolder expected;
        bool taken;  // a connection to 127.0.0.1:port is accepted
    };
    const Case cases[] = {
        {"nothing listens", {}, PortHolder::nobody, false},
        {"the App Host's tree on 127.0.0.1", {{Who::tree, "127.0.0.1"}}, PortHolder::process_tree, true},
        {"the App Host's tree on 0.0.0.0", {{Who::tree, "0.0.0.0"}}, PortHolder::process_tree, true},
        {"the App Host's tree on ::ffff:127.0.0.1", {{Who::tree, "::ffff:127.0.0.1"}}, PortHolder::process_tree, true},
        {"the App Host's tree on a dual-stack ::", {{Who::tree, "::"}}, PortHolder::process_tree, true},
        {"this user outside the tree on 127.0.0.1", {{Who::this_user_outside, "127.0.0.1"}}, PortHolder::other, true},
        {"this user outside the tree on ::ffff:0.0.0.0", {{Who::this_user_outside, "::ffff:0.0.0.0"}}, PortHolder::other,
         true},
        {"this user outside the tree on 127.0.0.2", {{Who::this_user_outside, "127.0.0.2"}}, PortHolder::nobody, false},
        {"another user inside the tree on 127.0.0.1", {{Who::another_user_in_tree, "127.0.0.1"}}, PortHolder::other,
         true},
        {"another user on 0.0.0.0", {{Who::another_user, "0.0.0.0"}}, PortHolder::other, true},
        {"another user on ::ffff:127.0.0.1", {{Who::another_user, "::ffff:127.0.0.1"}}, PortHolder::other, true},
        {"another user on ::ffff:0.0.0.0", {{Who::another_user, "::ffff:0.0.0.0"}}, PortHolder::other, true},
        {"another user on an IPv6-only ::", {{Who::another_user, "::", true}}, PortHolder::other_on_wildcard, false},
        {"another user on a dual-stack ::", {{Who::another_user, "::"}}, PortHolder::other_on_wildcard, true},
        {"another user on ::1", {{Who::another_user, "::1"}}, PortHolder::nobody, false},
        {"another user on an IPv6-only ::, the App Host's tree on 127.0.0.1",
         {{Who::another_user, "::", true}, {Who::tree, "127.0.0.1"}}, PortHolder::process_tree, true},
        {"another user on an IPv6-only ::, the App Host's tree on 0.0.0.0",
         {{Who::another_user, "::", true}, {Who::tree, "0.0.0.0"}}, PortHolder::process_tree, true},
        {"another user on 127.0.0.2, the App Host's tree on 127.0.0.1",
         {{Who::another_user, "127.0.0.2"}, {Who::tree, "127.0.0.1"}}, PortHolder::process_tree, true},
        {"another user on 127.0.0.1, this user on an IPv6-only ::",
         {{Who::another_user, "127.0.0.1"}, {Who::this_user_outside, "::", true}}, PortHolder::other, true},
    };
    const bool ipv6 = ipv6_here();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool needs_root = std::any_of(c.listeners.begin(), c.listeners.end(), [](const Listening& l) {
            return l.who == Who::another_user || l.who == Who::another_user_in_tree;
        });
        const bool needs_ipv6 = std::any_of(c.listeners.begin(), c.listeners.end(),
                                            [](const Listening& l) { return std::string_view(l.address).find(':') != std::string_view::npos; });
        if (needs_root && ::geteuid() != 0) {
            std::cout << "skipped (needs root to run a listener as another user): " << c.name << "\n";
            continue;
        }
        if (needs_ipv6 && !ipv6) {
            std::cout << "skipped (no IPv6 here): " << c.name << "\n";
            continue;
        }
        const std::uint16_t port = free_port();
        ASSERT_NE(port, 0);
        // Stands for the App Host's process when it is not the listener.
        Child idle({.program = kPython, .args = {"-c", "import signal; signal.pause()"}});
        std::int64_t root = idle.pid();
        std::vector<std::unique_ptr<ListenerChild>> listeners;
        for (const Listening& l : c.listeners) {
            listeners.push_back(std::make_unique<ListenerChild>(l.who, l.address, port, l.v6only));
            ASSERT_TRUE(listeners.back()->ready) << "the listener on " << l.address << " did not listen";
            if (l.who == Who::tree || l.who == Who::another_user_in_tree) root = listeners.back()->child.pid();
        }
        auto holder = loopback_port_holder(port, root);
        ASSERT_TRUE(holder.ok()) << holder.error();
        EXPECT_EQ(holder.value(), c.expected);
        EXPECT_EQ(TcpStream::connect(SocketAddress::loopback_v4(port), 5s).ok(), c.taken);
    }
}

// A listener that the App Host starts in a session of its own through a
// shell, which then ends, is adopted by the keeper above the App Host: it is
// still the App Host's.
TEST(PortListener, TheAppHostsTreeStartsAtItsKeeper) {
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    Command command{.program = helper::self_path(), .args = {"--helper=daemon-listener", std::to_string(port)},
                    .stdin_mode = StdioMode::null_device, .stdout_mode = StdioMode::pipe,
                    .stderr_mode = StdioMode::pipe};
    auto started = spawn(command);
    ASSERT_TRUE(started) << started.error();
    auto ran = collect_child_output(*started, OutputLimits{.max_bytes = 4096, .time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->status.text(), "exit code: 0") << ran->err;
    std::istringstream said(ran->out);
    long listener = 0, parent = 0;
    long long root = 0, child = 0;
    int by_root = -1, by_child = -1;
    said >> listener >> parent >> root >> child >> by_root >> by_child;
    ASSERT_TRUE(said) << ran->out;
    EXPECT_NE(root, child) << "the child ran under no keeper";
    EXPECT_EQ(parent, root) << "the listener was not adopted by the keeper";
    EXPECT_EQ(by_root, static_cast<int>(PortHolder::process_tree));
    EXPECT_EQ(by_child, static_cast<int>(PortHolder::other)) << "the child's own tree would hold it";
}

// Where descriptors cannot be read (a process that is not dumpable, or one a
// security module hides from a program without privileges; here a seam
// makes them so), a listener of this user is not proven another's: only
// another user's socket is, or one of this user's that no process of the
// tree holds while all of the tree could be read, and that another process
// is seen to hold.
TEST(PortListener, DescriptorsThatCannotBeReadProveNoStranger) {
    enum class Hidden { nothing, the_tree, the_holder, this_test, everything };
    struct Case {
        const char* name;
        Who listener;
        Hidden hidden;
        PortHolder expected;
    };
    const Case cases[] = {
        {"the tree's listener, the tree's descriptors hidden", Who::tree, Hidden::the_tree, PortHolder::cannot_tell},
        {"the tree's listener, another process's hidden", Who::tree, Hidden::this_test, PortHolder::process_tree},
        {"a listener outside the tree, nothing hidden", Who::this_user_outside, Hidden::nothing, PortHolder::other},
        {"a listener outside the tree, its holder's descriptors hidden", Who::this_user_outside, Hidden::the_holder,
         PortHolder::cannot_tell},
        {"a listener outside the tree, the tree's descriptors hidden", Who::this_user_outside, Hidden::the_tree,
         PortHolder::cannot_tell},
        {"a listener outside the tree, another process's hidden", Who::this_user_outside, Hidden::this_test,
         PortHolder::other},
        {"another user's listener, everything hidden", Who::another_user, Hidden::everything, PortHolder::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listener == Who::another_user && ::geteuid() != 0) {
            std::cout << "skipped (needs root to run a listener as another user): " << c.name << "\n";
            continue;
        }
        const std::uint16_t port = free_port();
        ASSERT_NE(port, 0);
        Child idle({.program = kPython, .args = {"-c", "import signal; signal.pause()"}});
        ListenerChild listener(c.listener, "127.0.0.1", port, false);
        ASSERT_TRUE(listener.ready);
        const std::int64_t root = c.listener == Who::tree ? listener.child.pid() : idle.pid();
        const auto holder_pid = static_cast<pid_t>(listener.child.pid());
        PortHolderSources sources;
        sources.descriptors_hidden = [&](pid_t pid) {
            switch (c.hidden) {
                case Hidden::nothing:
                    return false;
                case Hidden::the_tree:
                    return pid == static_cast<pid_t>(root);
                case Hidden::the_holder:
                    return pid == holder_pid;
                case Hidden::this_test:
                    return pid == ::getpid();
                case Hidden::everything:
                    return true;
            }
            return false;
        };
        auto holder = loopback_port_holder(port, root, sources);
        ASSERT_TRUE(holder.ok()) << holder.error();
        EXPECT_EQ(holder.value(), c.expected);
    }
}

// A table of 80,000 listeners of another user on 127.0.0.2 and up is 12 MB:
// it is read whole, so a listener past the first 8 MiB still counts.
TEST(PortListener, ATableOfTwelveMegabytesIsReadWhole) {
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    ListenerChild own(Who::tree, "127.0.0.1", port, false);
    ASSERT_TRUE(own.ready);
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, "%04X", port);
    // A row as the kernel writes it, 149 characters and a line feed.
    auto row = [&](int slot, unsigned address, unsigned uid, unsigned long inode) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%4d: %02X%02X%02X%02X:%s 00000000:0000 0A 00000000:00000000 00:00000000 00000000 %5u %8d %lu 1 "
                      "0000000000000000 100 0 0 10 0",
                      slot, address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24, hex_port, uid,
                      0, inode);
        std::string line(text);
        line.resize(149, ' ');
        return line + "\n";
    };
    std::string crowd = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
    crowd.resize(149, ' ');
    crowd += "\n";
    for (int i = 0; i < 80'000; ++i) {
        // 127.0.0.2 and up, as the address bytes in network order.
        const unsigned n = 2 + static_cast<unsigned>(i);
        crowd += row(i, (127u << 24) | n, 65534, 1'000'000 + static_cast<unsigned long>(i));
    }
    ASSERT_GT(crowd.size(), std::size_t{12'000'000});
    // The system's own rows, the App Host's listener among them, come last.
    std::ifstream system_table("/proc/net/tcp");
    std::string line;
    std::getline(system_table, line);  // its heading
    std::string own_rows;
    while (std::getline(system_table, line)) own_rows += line + "\n";
    const std::string another_users = row(80'000, (127u << 24) | 1, 65534, 999'999);
    struct Case {
        const char* name;
        std::string last_rows;
        PortHolder expected;
    };
    const Case cases[] = {
        {"the App Host's listener past 8 MiB", own_rows, PortHolder::process_tree},
        {"another user's listener on 127.0.0.1 past 8 MiB", another_users, PortHolder::other},
    };
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tavrel-tcp-table-" + std::to_string(::getpid()));
    struct Removed {
        std::filesystem::path path;
        ~Removed() { std::filesystem::remove(path); }
    } removed{path};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream table(path, std::ios::binary | std::ios::trunc);
            table << crowd << c.last_rows;
        }
        auto holder = loopback_port_holder(port, own.child.pid(), PortHolderSources{.tables = {path.string()}});
        ASSERT_TRUE(holder.ok()) << holder.error();
        EXPECT_EQ(holder.value(), c.expected);
    }
}

}  // namespace
}  // namespace tavrel::platform
