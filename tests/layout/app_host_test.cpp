// The shell's own loopback client against the real reference App Host, run
// by the Node runtime of the build machine, the way the shell starts it.

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "identity/loopback_client.h"
#include "identity/port_owner.h"
#include "main/installed_layout.h"
#include "main/loopback_port.h"
#include "main/tokens.h"
#include "platform/process.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Launches the reference App Host as a child on a freshly picked loopback port and stops it after
// the test; start must run before url or wait_healthy mean anything.
class AppHost : public ::testing::Test {
protected:
    void start(const fs::path& root, std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto port = pick_loopback_port();
        ASSERT_TRUE(port.ok()) << port.error();
        // port_ stays 0 if picking fails, and the ASSERT above then returns from start before
        // anything is spawned.
        port_ = *port;
        platform::Command command;
        command.program = TAVREL_TEST_NODE;
        // The server script is given as an absolute path under host_, which is also the child's
        // working directory.
        command.args = {(host_ / "server" / "index.mjs").native()};
        command.current_dir = host_;
        command.stdin_mode = platform::StdioMode::null_device;
        command.stdout_mode = platform::StdioMode::null_device;
        // Port, asset folder, bind address and shutdown token reach the App Host only through its
        // environment; the same token_ later authorises the shutdown request.
        command.set_env("TAVREL_PORT", std::to_string(port_));
        command.set_env("TAVREL_DIST", (host_ / "dist").native());
        command.set_env("TAVREL_BIND", "127.0.0.1");
        command.set_env("TAVREL_SHUTDOWN_TOKEN", token_);
        for (auto& [k, v] : extra) command.set_env(k, v);
        // Control settings come last: as the installed-layout tests show, TAVREL_NO_ACQUIRE is
        // always added, and TAVREL_CONTROL_DIR only when root holds a control component.
        apply_control_env(command, root);
        auto child = platform::spawn(command);
        ASSERT_TRUE(child.ok()) << child.error();
        child_ = std::move(*child);
    }

    void TearDown() override {
        // Best-effort kill and wait; a test that saw the child exit resets child_ so TearDown
        // skips it.
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The health wait of the shell, bounded at 15 s.
    bool wait_healthy() {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = loopback_http_get(url("/api/health"));
            // A reply counts only when identify_port_owner recognises the App Host, so another
            // program answering on the port does not pass; failures retry every 250 ms.
            if (r && identify_port_owner(r->status_line, r->body) == PortOwner::AppHost) return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }

    // Holds the App Host's server script and dist folder under the compile-time source root.
    const fs::path host_ = fs::path(TAVREL_TEST_SOURCE_ROOT) / "host";
    // A fresh token per fixture, so each test's shutdown request is checked against its own
    // secret.
    const std::string token_ = random_token_hex();
    std::uint16_t port_ = 0;
    // Empty until start spawns the child; TearDown uses it to tell whether a process is running.
    std::optional<platform::ChildProcess> child_;
};

TEST_F(AppHost, AnswersTheShellsClientAndStopsOnTheShutdownRequest) {
    start(fs::path(TAVREL_TEST_SOURCE_ROOT));
    ASSERT_TRUE(wait_healthy());

    // The App Host closes each connection, so no answer waits for a time-out.
    const auto before = std::chrono::steady_clock::now();
    // Plain root, the recovery query and the health route must each answer successfully.
    for (const char* path : {"/", "/?recovery=1", "/api/health"}) {
        auto ok = loopback_get_succeeds(url(path));
        ASSERT_TRUE(ok.ok()) << ok.error();
        EXPECT_TRUE(*ok) << path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    auto status = loopback_http_request("GET", url("/api/control/status"));
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_NE(status->status_line.find(" 200"), std::string::npos);
    const auto body = nlohmann::json::parse(status->body);
    // apply_control_env always sets TAVREL_NO_ACQUIRE, and the status must report acquisition as
    // forbidden.
    EXPECT_EQ(body["acquisition"]["forbidden"], true);

    // A different random token must be refused with 403 and leave the host running, or the next
    // request could not be made.
    auto wrong = loopback_http_request("POST", url("/api/control/shutdown"),
                                       LoopbackHeader{"x-tavrel-shutdown", random_token_hex()});
    ASSERT_TRUE(wrong.ok()) << wrong.error();
    EXPECT_NE(wrong->status_line.find(" 403"), std::string::npos);

    auto right = loopback_http_request("POST", url("/api/control/shutdown"),
                                       LoopbackHeader{"x-tavrel-shutdown", token_});
    ASSERT_TRUE(right.ok()) << right.error();
    EXPECT_NE(right->status_line.find(" 202"), std::string::npos);
    // After 202 the process must end on its own within 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<platform::ExitStatus> ended;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // try_wait does not block; an empty result means the child is still running, so the loop
        // polls every 100 ms.
        auto r = child_->try_wait();
        ASSERT_TRUE(r.ok()) << r.error();
        ended = *r;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ended.has_value()) << "the App Host did not stop";
    EXPECT_TRUE(ended->success()) << ended->text();
    // The child has already exited, so resetting keeps TearDown from killing and waiting on it
    // again.
    child_.reset();
}

TEST_F(AppHost, NamesTheControlPythonWhenTheControlComponentIsThere) {
    // A per-process temporary root; Cleanup's destructor removes it even when an ASSERT returns
    // early.
    const fs::path root = fs::temp_directory_path() / ("tavrel-app-host-" + std::to_string(::getpid()));
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{root};
    fs::create_directories(root / "control" / "python" / "bin");
    // Empty files suffice, because find_control_component only checks that its paths exist.
    std::ofstream(root / "control" / "python" / "bin" / "python3") << "";
    std::ofstream(root / "control" / "tavrel.py") << "";
    start(root);
    ASSERT_TRUE(wait_healthy());
    auto status = loopback_http_request("GET", url("/api/control/status"));
    ASSERT_TRUE(status.ok()) << status.error();
    const auto body = nlohmann::json::parse(status->body);
    EXPECT_EQ(body["acquisition"]["forbidden"], true);
    ASSERT_TRUE(body["control"]["python"].is_string()) << status->body;
    // The reported interpreter must be the exact native path under the temporary root.
    EXPECT_EQ(body["control"]["python"].get<std::string>(), (root / "control" / "python" / "bin" / "python3").native());
}

}  // namespace
}  // namespace tavrel
