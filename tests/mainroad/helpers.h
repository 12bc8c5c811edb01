#pragma once
// Shared pieces of the tests: the helper modes of the test binary, temp
// folders, the fixture App Hosts and a wait for a process to end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process_facts.h"
#include "platform/process.h"

namespace tavrel::test {

// What the emit-flood helper writes without a line feed.
inline constexpr std::size_t kFloodBytes = std::size_t{48} << 20;

void remember_self(const char* argv0);
std::filesystem::path self_path();
int run_helper(std::string_view name, int argc, char** argv);

// A fresh folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::filesystem::path fixture(std::string_view name);
// The project's own App Host (host/), its page built as the build builds it.
std::filesystem::path app_host_dir();
// This machine's node and python3, as the build found them on the PATH.
std::filesystem::path node_program();
std::filesystem::path python_program();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

// Reads a pipe to its end.
std::string drain(platform::PipeReader& pipe);

}  // namespace tavrel::test

namespace tavrel::test {

// A fixture App Host run by Node on a free port, recording into `out`.
struct FixtureHost {
    std::optional<platform::ChildProcess> child;
    std::uint16_t port = 0;
    std::string token;
    std::int64_t pid = 0;
};

// Starts the named fixture script with the variables a shell would give it
// (port, bind address, shutdown token) and TAVREL_FIXTURE_OUT = out.
FixtureHost start_fixture_host(std::string_view script, const std::filesystem::path& out,
                               const std::vector<std::pair<std::string, std::string>>& env = {});

// An HTTP peer on a loopback port that answers one request per connection
// and notes when each request head arrived and when its answer went out.
class LoopbackPeer {
public:
    using Clock = std::chrono::steady_clock;
    struct Exchange {
        std::string head;
        Clock::time_point arrived;
        Clock::time_point answered;
    };
    // Gives the whole answer to a request head; it may take its time.
    using Handler = std::function<std::string(const std::string& head)>;

    // On `port`, or on a free one when it is 0.
    explicit LoopbackPeer(Handler handler, std::uint16_t port = 0);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Exchange> exchanges() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
    std::thread server_;
};

// A complete HTTP/1.1 answer that closes the connection.
std::string http_answer(std::string_view status, std::string_view body);

// The fixture foreign-host.py run as user 65534, a user other than the
// test's, on `address`:`port`, answering every request as the App Host
// would; IPv6-only when `v6only`. Only root can start a program as another
// user: without root, and when it could not listen, it is not listening().
class ForeignListener {
public:
    static bool possible();
    ForeignListener(std::uint16_t port, const std::string& address = "127.0.0.1", bool v6only = false);
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    bool listening() const { return listening_; }

private:
    std::optional<platform::ChildProcess> child_;
    bool listening_ = false;
};

}  // namespace tavrel::test
