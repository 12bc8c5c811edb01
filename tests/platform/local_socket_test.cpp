// Local sockets named by a path: what the single-instance guard speaks over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/local_socket.h"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LocalSockets : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavrel-local-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0700);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path path() const { return dir_ / "guard.sock"; }

    // The connection the listener has waiting, once it has come.
    static LocalStream accepted(LocalListener& listener) {
        // Polls for up to 30 s in one-second waits; `accept_now` yields an empty value while no
        // connection is pending, so `got` must be checked twice: once for an error and once for a
        // connection.
        for (auto until = Clock::now() + 30s; Clock::now() < until;) {
            auto ready = wait_local_readable(listener, {}, 1000ms);
            EXPECT_TRUE(ready) << ready.error();
            auto got = listener.accept_now();
            EXPECT_TRUE(got) << got.error();
            if (got && *got) return std::move(**got);
        }
        ADD_FAILURE() << "no connection came";
        // Reached only after the 30 s ran out; the failure is already recorded, and an empty
        // stream is returned for the caller's checks to reject.
        return {};
    }

    std::filesystem::path dir_;
};

TEST_F(LocalSockets, BytesGoBothWaysAndOnlyThisUserCanConnect) {
    auto listener = LocalListener::listen(path(), 4);
    ASSERT_TRUE(listener) << listener.error();
    struct stat st {};
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The listener leaves the socket file with owner-only read and write, mode 0600, so other
    // users cannot connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An accept with nothing pending succeeds with an empty value rather than failing, which tells
    // "nothing yet" apart from an error.
    auto nothing = listener->accept_now();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing) << "no connection waits yet";

    auto client = LocalStream::connect(path());
    ASSERT_TRUE(client) << client.error();
    LocalStream server = accepted(*listener);
    ASSERT_TRUE(server.valid());

    // The 4 MiB is sent from its own thread because `send_all` would block once the buffers fill;
    // the loop below drains them meanwhile.
    const std::string big(4 << 20, 'x');  // far more than the socket buffers hold
    std::thread sender([&] { EXPECT_TRUE(client->send_all(big, Clock::now() + 60s)); });
    std::string got;
    char buffer[65536];
    // Each receive may return only part of what was sent, so chunks of up to 64 KiB are appended
    // until all 4 MiB have come.
    while (got.size() < big.size()) {
        auto n = server.receive(buffer, Clock::now() + 60s);
        ASSERT_TRUE(n) << n.error();
        ASSERT_GT(*n, 0u);
        got.append(buffer, *n);
    }
    sender.join();
    EXPECT_EQ(got, big);

    server.send_now("ok\n");
    auto answer = client->receive(buffer, Clock::now() + 30s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(std::string(buffer, *answer), "ok\n");

    server.close();
    auto end = client->receive(buffer, Clock::now() + 30s);
    ASSERT_TRUE(end) << end.error();
    // A closed peer reads as a successful receive of zero bytes, not as an error.
    EXPECT_EQ(*end, 0u) << "the peer's end reads as 0";
}

// The wait tells which of the streams has something to read, and ends by
// its time-out when none has.
TEST_F(LocalSockets, TheWaitNamesWhatIsReady) {
    auto listener = LocalListener::listen(path(), 4);
    ASSERT_TRUE(listener) << listener.error();
    // With no streams, a 100 ms wait that times out still succeeds, and it only reports the
    // listener as not ready.
    auto quiet = wait_local_readable(*listener, {}, 100ms);
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FALSE(quiet->listener);

    auto a = LocalStream::connect(path());
    auto b = LocalStream::connect(path());
    ASSERT_TRUE(a && b);
    LocalStream a_served = accepted(*listener);
    LocalStream b_served = accepted(*listener);
    LocalStream* both[] = {&a_served, &b_served};
    auto none = wait_local_readable(*listener, both, 100ms);
    ASSERT_TRUE(none) << none.error();
    // The `streams` flags follow the order of `both`: index 0 is `a_served` and index 1 is
    // `b_served`.
    EXPECT_EQ(none->streams, (std::vector<bool>{false, false}));

    ASSERT_TRUE(b->send_all("x", Clock::now() + 30s));
    auto one = wait_local_readable(*listener, both, 30s);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->streams, (std::vector<bool>{false, true}));
    a->close();
    auto ended = wait_local_readable(*listener, both, 30s);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(ended->streams[0]) << "the peer's end counts as something to read";
}

// Every wait ends by its deadline: a peer that never reads, one that never
// writes.
TEST_F(LocalSockets, SendAndReceiveEndByTheirDeadline) {
    auto listener = LocalListener::listen(path(), 4);
    ASSERT_TRUE(listener) << listener.error();
    auto client = LocalStream::connect(path());
    ASSERT_TRUE(client) << client.error();
    LocalStream server = accepted(*listener);

    char buffer[16];
    // A receive with a deadline fails with `kLocalSocketTimedOut` when nothing comes, while
    // `receive_now` succeeds with an empty value.
    auto silent = client->receive(buffer, Clock::now() + 200ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), kLocalSocketTimedOut);
    auto none = client->receive_now(buffer);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    // At 64 MiB the socket buffers fill long before the end, so `send_all` must give up at its 300
    // ms deadline; the 30 s bound checks that it does not hang.
    const std::string big(64 << 20, 'x');  // more than a peer that never reads takes
    const auto began = Clock::now();
    auto stuck = client->send_all(big, Clock::now() + 300ms);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), kLocalSocketTimedOut);
    EXPECT_LT(Clock::now() - began, 30s);
}

// What a copy that died left at the path is replaced; a file of any other
// kind is left alone and refused.
TEST_F(LocalSockets, ALeftSocketIsReplacedAndOtherFilesAreNot) {
    {
        // The listener is destroyed at the end of this block, but its socket file stays on disk,
        // as a process that died would leave it.
        auto dead = LocalListener::listen(path(), 4);
        ASSERT_TRUE(dead) << dead.error();
    }
    ASSERT_TRUE(std::filesystem::exists(path()));
    EXPECT_FALSE(LocalStream::connect(path())) << "nobody listens there any more";
    // Listening again at the path of a socket nobody answers replaces the old file, and
    // connections then succeed.
    auto again = LocalListener::listen(path(), 4);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(LocalStream::connect(path()));

    const auto plain = dir_ / "plain";
    std::ofstream(plain) << "keep me\n";
    // A regular file at the path is refused by name, and its contents stay untouched, as the
    // read-back below shows.
    auto refused = LocalListener::listen(plain, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "\"" + plain.string() + "\" is not a socket");
    std::ifstream kept(plain);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "keep me");
}

}  // namespace
}  // namespace tavrel::platform
