#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "fakes.h"
#include "support/connection_flood.h"
#include "platform/socket.h"
#include "platform/socket_wait.h"
#include "updater/app_update.h"
#include "updater/shell_bridge.h"

namespace tavrel {
namespace {

using test::FakeBridgeApp;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class MemoryStream final : public BridgeStream {
public:
    explicit MemoryStream(std::string input) : input_(std::move(input)) {}
    std::optional<std::size_t> read(std::span<char> buffer) override {
        const std::size_t n = std::min(buffer.size(), input_.size() - offset_);
        std::copy_n(input_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }
    bool write(std::string_view bytes) override {
        written.append(bytes);
        return true;
    }
    std::string written;

private:
    std::string input_;
    std::size_t offset_ = 0;
};

struct Bridge {
    test::SpawnedTasks tasks;  // outlives the app, whose last owners may be the tasks
    std::shared_ptr<FakeBridgeApp> app = std::make_shared<FakeBridgeApp>(&tasks);
    ShellBridge bridge{.app = app, .token = kToken, .listener = {}, .update_state = make_update_state()};
    test::ScopedEnv endpoint{kUpdateEndpointVariable, std::nullopt};

    std::string ask(const std::string& method, const std::string& target) {
        MemoryStream stream(method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                            "\r\n\r\n");
        serve_bridge_request(bridge, stream);
        return stream.written;
    }
    void set_state(const std::string& state) {
        std::lock_guard guard(bridge.update_state->lock);
        bridge.update_state->record.state = state;
    }
};

std::string answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(BridgeInstallRoute, RunningInstallConflictsOthersStartAnew) {
    struct Case {
        const char* state;
        bool conflicts;
    };
    for (const auto& c : {Case{"", false}, Case{"downloading", true}, Case{"installing", true}, Case{"done", false},
                          Case{"error", false}}) {
        SCOPED_TRACE(c.state);
        Bridge b;
        b.set_state(c.state);
        {
            std::lock_guard guard(b.bridge.update_state->lock);
            b.bridge.update_state->record.version = "9.9.9";
            b.bridge.update_state->record.error = "old";
            b.bridge.update_state->record.downloaded = 5;
        }
        const auto written = b.ask("POST", "/app-update/install");
        if (c.conflicts) {
            EXPECT_EQ(written, answer("409 Conflict", R"({"error":"An app update is already running."})"));
            EXPECT_TRUE(b.tasks.empty());
        } else {
            EXPECT_EQ(written, answer("202 Accepted",
                                      R"({"downloaded":0,"error":null,"state":"downloading","total":0,"version":null})"));
            EXPECT_EQ(b.tasks.size(), 1u);
        }
    }
}

TEST(BridgeInstallRoute, TaskRunsTheInstallAndALaterRequestStartsAgain) {
    Bridge b;
    EXPECT_TRUE(b.ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    EXPECT_TRUE(b.ask("POST", "/app-update/install").starts_with("HTTP/1.1 409 Conflict\r\n"));
    ASSERT_EQ(b.tasks.size(), 1u);
    b.tasks[0]();  // nothing newer
    EXPECT_EQ(b.ask("GET", "/app-update/status"),
              answer("200 OK", R"({"downloaded":0,"error":"There is no newer version of the Tavrel app.",)"
                               R"("state":"error","total":0,"version":null})"));
    EXPECT_TRUE(b.ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    EXPECT_EQ(b.tasks.size(), 2u);
}

TEST(BridgeInstallRoute, TaskThatCannotStartLeavesNoRunningState) {
    Bridge b;
    b.app->spawn_error = "no thread";
    EXPECT_EQ(b.ask("POST", "/app-update/install"),
              answer("202 Accepted", R"({"downloaded":0,"error":"the update could not be started: no thread",)"
                                     R"("state":"error","total":0,"version":null})"));
    b.app->spawn_error.reset();
    EXPECT_TRUE(b.ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
}

TEST(BridgeInstallRoute, AnUnrunTaskDoesNotKeepTheAppAlive) {
    std::weak_ptr<FakeBridgeApp> watched;
    {
        Bridge b;
        watched = b.app;
        EXPECT_TRUE(b.ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    }
    EXPECT_TRUE(watched.expired()) << "the app and its task hold each other";
}

TEST(BridgeCheckRoute, AnswersTheCheckOrItsError) {
    Bridge b;
    EXPECT_EQ(b.ask("GET", "/app-update/check"), answer("200 OK", R"({"available":false,"current":"0.2.19"})"));
    b.app->script.check_result = make_error("the feed answered \"500\"");
    EXPECT_EQ(b.ask("GET", "/app-update/check"), answer("502 Bad Gateway", R"({"error":"the feed answered \"500\""})"));
    b.set_state("downloading");
    b.app->script.check_result = std::optional(test::release("1.2.3"));
    EXPECT_TRUE(b.ask("GET", "/app-update/check").starts_with("HTTP/1.1 200 OK\r\n"));
    std::lock_guard guard(b.bridge.update_state->lock);
    EXPECT_EQ(b.bridge.update_state->record.state, "downloading") << "the check leaves the record alone";
}

TEST(BridgeNotifyRoute, DecodesSanitisesAndAsksForAttention) {
    struct Case {
        const char* name;
        std::string target;
        bool has_window;
        bool visible, minimized, visible_fails;
        bool notify_fails;
        std::vector<std::string> window_journal;
        std::optional<std::pair<std::string, std::string>> notified;
        bool shown;
    };
    const std::vector<std::string> asked_both = {"is_visible", "is_minimized"};
    const Case cases[] = {
        {"decoded title, body removed", "/shell/notify?title=%41%2b+x&body=%0A", true, true, false, false, false,
         asked_both, std::pair<std::string, std::string>{"A+ x", ""}, true},
        {"hidden window asks for attention", "/shell/notify?title=t&body=b", true, false, false, false, false,
         {"is_visible", "attention"}, std::pair<std::string, std::string>{"t", "b"}, true},
        {"minimised window asks for attention", "/shell/notify?title=t", true, true, true, false, false,
         {"is_visible", "is_minimized", "attention"}, std::pair<std::string, std::string>{"t", ""}, true},
        {"visibility unknown, not minimised", "/shell/notify?title=t", true, true, false, true, false, asked_both,
         std::pair<std::string, std::string>{"t", ""}, true},
        {"no main window", "/shell/notifyx?title=t", false, true, false, false, false, {},
         std::pair<std::string, std::string>{"t", ""}, true},
        {"notification fails", "/shell/notify?title=t", true, true, false, false, true, asked_both,
         std::pair<std::string, std::string>{"t", ""}, false},
        {"blank title", "/shell/notify?title=+%09+%01&body=b", true, false, false, false, false, {}, std::nullopt,
         false},
        {"no title", "/shell/notify?body=b", true, false, false, false, false, {}, std::nullopt, false},
        {"title without equals", "/shell/notify?title", true, false, false, false, false, {}, std::nullopt, false},
        {"long title cut", "/shell/notify?title=" + std::string(150, 'a') + "&body=%FF", true, true, false, false,
         false, asked_both, std::pair<std::string, std::string>{std::string(120, 'a'), "\xef\xbf\xbd"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        if (c.has_window) {
            b.app->window = std::make_shared<test::FakeWindow>();
            b.app->window->visible = c.visible;
            b.app->window->minimized = c.minimized;
            b.app->window->visible_fails = c.visible_fails;
        }
        if (c.notify_fails) b.app->notify_error = "no notification service";
        EXPECT_EQ(b.ask("POST", c.target), answer("200 OK", c.shown ? R"({"shown":true})" : R"({"shown":false})"));
        if (c.has_window) EXPECT_EQ(b.app->window->journal, c.window_journal);
        if (c.notified) {
            ASSERT_EQ(b.app->notifications.size(), 1u);
            EXPECT_EQ(b.app->notifications[0], *c.notified);
        } else {
            EXPECT_TRUE(b.app->notifications.empty());
        }
    }
}

TEST(BridgeHead, EndsAtExactlyEightThousandOneHundredNinetyTwoBytesWithoutABlankLine) {
    BridgeHead head;
    const std::string block(1024, 'a');
    for (int i = 0; i < 7; ++i) head.append(std::span<const char>(block));
    head.append(std::span<const char>(block.data(), 1023));
    ASSERT_EQ(head.bytes().size(), 8191u);
    EXPECT_FALSE(head.complete()) << "8,191 bytes are not yet the limit";
    head.append(std::span<const char>(block.data(), 1));
    ASSERT_EQ(head.bytes().size(), 8192u);
    EXPECT_TRUE(head.complete()) << "8,192 bytes are";

    MemoryStream endless(std::string(20000, 'b'));
    EXPECT_EQ(read_bridge_head(endless).size(), 8192u) << "whole blocks of 1,024 reach the limit exactly";
}

// The bridge thread on a real listener, with limits the test chooses.
struct LiveBridge {
    std::shared_ptr<FakeBridgeApp> app = std::make_shared<FakeBridgeApp>();
    std::uint16_t port = 0;

    explicit LiveBridge(BridgeLimits limits) {
        auto listener = platform::TcpListener::bind_loopback(0, 128);
        port = listener->local_address()->port;
        auto bridge = std::make_shared<ShellBridge>(ShellBridge{
            .app = app, .token = kToken, .listener = std::move(listener.value()), .update_state = make_update_state()});
        std::thread([bridge, limits] { run_shell_bridge(std::move(*bridge), limits); }).detach();
        // An answer shows that the bridge's start (its descriptor limit
        // included) is over before the test goes on; its end, that the
        // bridge holds no descriptor for it any more.
        auto probe = connect();
        EXPECT_TRUE(probe.send_all("GET /app-update/status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n").ok());
        std::string answer;
        char buffer[256];
        for (;;) {
            auto got = probe.receive(std::span<char>(buffer));
            if (!got.ok() || got.value() == 0) break;
            answer.append(buffer, got.value());
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << "the bridge does not serve: " << answer;
    }
    platform::TcpStream connect(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port), limit);
        EXPECT_TRUE(stream.ok()) << stream.error();
        if (!stream.ok()) return {};
        (void)stream->set_receive_timeout(std::chrono::seconds(30));
        return std::move(stream.value());
    }
};

std::string read_to_end(platform::TcpStream& stream) {
    std::string text;
    char buffer[1024];
    for (;;) {
        auto got = stream.receive(std::span<char>(buffer));
        if (!got.ok() || got.value() == 0) return text;
        text.append(buffer, got.value());
    }
}

const std::string kStatusRequest =
    "GET /app-update/status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";

TEST(BridgeLoop, SilentConnectionsDoNotHoldAValidRequest) {
    using namespace std::chrono;
    LiveBridge live({.head_deadline = milliseconds(3000)});
    std::vector<platform::TcpStream> silent;
    for (int i = 0; i < 200; ++i) silent.push_back(live.connect());
    auto valid = live.connect();
    const auto begin = steady_clock::now();
    ASSERT_TRUE(valid.send_all(kStatusRequest).ok());
    const auto text = read_to_end(valid);
    const auto waited = steady_clock::now() - begin;
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    EXPECT_LT(waited, milliseconds(2500)) << "answered before the silent ones' deadline";
    for (auto& one : silent) {
        EXPECT_TRUE(read_to_end(one).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    }
}

// What the bridge did with a connection: its answer, an empty text when it
// closed the connection without one, nothing when the connection is still
// open after `limit`.
std::optional<std::string> outcome(platform::TcpStream& stream, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::WaitSlot slot{.handle = stream.native_handle()};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!platform::wait_readable(std::span(&slot, 1), std::max(left, std::chrono::milliseconds(0))).ok())
            return std::nullopt;
        if (slot.ready) return read_to_end(stream);
        if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    }
}

std::optional<std::string> outcome(platform::TcpStream& stream) { return outcome(stream, std::chrono::minutes(1)); }

bool still_open(platform::TcpStream& stream) { return !outcome(stream, std::chrono::milliseconds(0)); }

// Any local process can open connections without a token. More silent ones
// than the bridge reads at once must not leave a valid request waiting for
// their deadline, and none is judged before its time is up: the connection
// that has sent nothing for longest is closed without an answer.
TEST(BridgeLoop, ConnectionsDroppedToMakeRoomAreClosedWithoutAnAnswer) {
    using namespace std::chrono;
    // A deadline no run reaches: every connection closed was closed to make room.
    const BridgeLimits limits{.head_deadline = minutes(10), .max_open_connections = 8};
    LiveBridge live(limits);
    std::vector<platform::TcpStream> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(live.connect());
        ASSERT_TRUE(silent.back().valid()) << "silent connection " << i << " could not be made";
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcome(silent[i]), "") << "the oldest made room for the newest: " << i;

    auto valid = live.connect();
    ASSERT_TRUE(valid.send_all(kStatusRequest).ok());
    EXPECT_TRUE(outcome(valid).value_or("").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(outcome(silent[4]), "") << "the valid request made room in the same way";
    for (int i = 5; i < 12; ++i) EXPECT_TRUE(still_open(silent[i])) << "judged before its time: " << i;
}

// A client that has begun to send its head keeps its place while silent
// connections can make room, whether its bytes came before its accept or
// while the bridge was busy with another request.
TEST(BridgeLoop, HeadsBeingSentAreKeptOverSilentConnections) {
    using namespace std::chrono;
    const BridgeLimits limits{.head_deadline = minutes(10), .max_open_connections = 6};
    LiveBridge live(limits);
    std::promise<void> check_entered;
    std::promise<void> release_check;
    live.app->script.during_check = [&, released = release_check.get_future().share()] {
        check_entered.set_value();
        released.wait();
    };
    const std::string first_part = "GET /app-update/status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n";

    auto sent_early = live.connect();
    ASSERT_TRUE(sent_early.send_all(first_part).ok());
    auto sent_late = live.connect();
    std::vector<platform::TcpStream> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(live.connect());
    // The bridge takes connections in the order they came, so all of the
    // above are in its table while it runs the check.
    auto checker = live.connect();
    ASSERT_TRUE(checker.send_all("GET /app-update/check HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n").ok());
    ASSERT_EQ(check_entered.get_future().wait_for(minutes(1)), std::future_status::ready) << "the check never ran";

    ASSERT_TRUE(sent_late.send_all(first_part).ok());
    std::vector<platform::TcpStream> newer;
    for (int i = 0; i < 4; ++i) newer.push_back(live.connect());
    release_check.set_value();
    EXPECT_TRUE(outcome(checker).value_or("").starts_with("HTTP/1.1 200 OK\r\n"));

    // The check's place and three more were needed: the silent ones gave theirs.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(silent[i]), "") << "silent " << i;
    for (auto* client : {&sent_early, &sent_late}) {
        ASSERT_TRUE(client->send_all("\r\n").ok());
        const auto text = outcome(*client);
        EXPECT_TRUE(text.value_or("").starts_with("HTTP/1.1 200 OK\r\n")) << text.value_or("(no answer)");
    }
    for (auto& one : newer) EXPECT_TRUE(still_open(one));
}

// A valid head longer than one read block, still arriving while the bridge
// answered a long check, is judged on all that arrived, not on one block.
TEST(BridgeLoop, OverdueHeadIsJudgedOnAllThatArrived) {
    using namespace std::chrono;
    const auto deadline = milliseconds(300);
    LiveBridge live({.head_deadline = deadline});
    std::promise<steady_clock::time_point> check_entered;
    std::promise<void> release_check;
    live.app->script.during_check = [&, future = release_check.get_future().share()] {
        check_entered.set_value(steady_clock::now());
        future.wait();
    };
    auto long_head = live.connect();
    auto checker = live.connect();
    ASSERT_TRUE(checker.send_all("GET /app-update/check HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n").ok());
    auto entered = check_entered.get_future();
    ASSERT_EQ(entered.wait_for(seconds(60)), std::future_status::ready) << "the check never ran";
    // Both connections were accepted before the check began, so the long
    // head's deadline has passed once this much time has gone since then.
    std::this_thread::sleep_until(entered.get() + deadline);
    const std::string request = "GET /app-update/status HTTP/1.1\r\nX-Padding: " + std::string(3000, 'p') +
                                "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    ASSERT_GT(request.size(), 2 * kBridgeReadBlock);
    ASSERT_TRUE(long_head.send_all(request).ok());
    release_check.set_value();
    EXPECT_TRUE(read_to_end(checker).starts_with("HTTP/1.1 200 OK\r\n"));
    const std::string text = read_to_end(long_head);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
}

TEST(BridgeLoop, OneDeadlineForTheWholeHead) {
    using namespace std::chrono;
    const auto deadline = milliseconds(1500);
    LiveBridge live({.head_deadline = deadline});
    // Taken before the connect: the bridge's deadline runs from its accept,
    // which can come before the connect returns here.
    const auto begin = steady_clock::now();
    auto drip = live.connect();
    const std::string request = kStatusRequest;
    ASSERT_GT(request.size() * milliseconds(100), 3 * deadline) << "the drip must outlast the deadline";
    std::size_t sent = 0;
    std::string text;
    // One byte every 100 ms (the wait for the answer paces the client): a
    // deadline per read would wait for the whole head; one deadline for the
    // whole head answers before it is complete, with what had arrived.
    ASSERT_TRUE(drip.set_receive_timeout(milliseconds(100)).ok());
    char buffer[1024];
    while (sent < request.size() && text.empty()) {
        if (!drip.send_all(request.substr(sent, 1)).ok()) break;
        ++sent;
        auto got = drip.receive(std::span<char>(buffer));
        if (got.ok()) text.append(buffer, got.value());
    }
    ASSERT_TRUE(drip.set_receive_timeout(seconds(30)).ok());
    text += read_to_end(drip);
    const auto waited = steady_clock::now() - begin;
    EXPECT_LT(sent, request.size()) << "no answer before the head was complete";
    EXPECT_TRUE(text.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << text;
    EXPECT_GE(waited, deadline);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(BridgeLoop, PausesWhileOutOfDescriptorsThenServesAgain) {
    using namespace std::chrono;
    LiveBridge live({.head_deadline = seconds(5), .accept_pause = milliseconds(200)});
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    std::vector<int> fillers;
    rlimit low = old_limit;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    // The client takes the last free descriptor, so the bridge has none left
    // for the connection it is to accept.
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    auto client = live.connect();
    ASSERT_TRUE(client.send_all(kStatusRequest).ok());

    // While the descriptors are out, no answer comes, and the bridge thread
    // does not spin on the waiting connection.
    const auto wall_begin = steady_clock::now();
    const double cpu_begin = process_cpu_seconds();
    ASSERT_TRUE(client.set_receive_timeout(milliseconds(1000)).ok());
    char byte;
    EXPECT_FALSE(client.receive(std::span<char>(&byte, 1)).ok());
    const double cpu = process_cpu_seconds() - cpu_begin;
    const double wall = duration<double>(steady_clock::now() - wall_begin).count();
    EXPECT_LT(cpu, wall * 0.2) << "cpu " << cpu << " s in " << wall << " s";

    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    ASSERT_TRUE(client.set_receive_timeout(seconds(30)).ok());
    EXPECT_TRUE(read_to_end(client).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Local programs keep more silent connections open than the bridge's table
// holds and replace each one the bridge closes. A valid head sent in two
// writes, with the whole table turned over twice between them, is answered
// 200: never judged on its first half.
TEST(BridgeFlood, ValidHeadInTwoWritesIsAnsweredWhileTheTableTurnsOver) {
    using namespace std::chrono;
    const BridgeLimits limits{.head_deadline = minutes(10), .max_open_connections = 64};
    LiveBridge live(limits);
    test::ConnectionFlood flood(std::filesystem::read_symlink("/proc/self/exe"), live.port, 2, 200);
    ASSERT_TRUE(flood.started());
    const std::uint64_t turn_over = 2 * limits.max_open_connections;
    ASSERT_TRUE(flood.wait_replaced(turn_over, minutes(2))) << "the flood has not filled the table";

    const std::string first_part = "GET /app-update/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string second_part = "Authorization: Bearer " + kToken + "\r\n\r\n";
    for (const bool two_writes : {true, false, true, true}) {
        SCOPED_TRACE(two_writes ? "two writes" : "whole head");
        // A client sends right behind its connect, but one delayed past the
        // accept of a whole table's worth of connections has sent nothing,
        // and is closed to make room: it may try again.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 100) << "closed without an answer each time";
            // Connects may wait for the system's retries while the backlog is full.
            auto valid = live.connect(minutes(2));
            ASSERT_TRUE(valid.valid());
            if (two_writes) {
                (void)valid.send_all(first_part);
                ASSERT_TRUE(flood.wait_replaced(flood.replaced() + turn_over, minutes(2))) << "the flood stopped";
                (void)valid.send_all(second_part);
            } else {
                (void)valid.send_all(first_part + second_part);
            }
            const auto text = outcome(valid);
            ASSERT_TRUE(text) << "neither answered nor closed";
            if (text->empty()) continue;
            EXPECT_TRUE(text->starts_with("HTTP/1.1 200 OK\r\n")) << *text;
            break;
        }
    }
}

TEST(BridgeLoop, RaisesTheDescriptorLimitForItsTableAndNeverLowersIt) {
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    if (old_limit.rlim_max != RLIM_INFINITY && old_limit.rlim_max < 400) GTEST_SKIP() << "hard limit below 400";
    rlimit low = old_limit;
    low.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Twice the table: the rest of the process keeps the other half.
    LiveBridge raising({.max_open_connections = 200});
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, rlim_t{400});
    EXPECT_EQ(now.rlim_max, old_limit.rlim_max);

    LiveBridge small({.max_open_connections = 8});
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, rlim_t{400});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
}

}  // namespace
}  // namespace tavrel
