// The update flow end to end: the bridge and the real updater in a process
// that stands in for the shell (it enters the kill-on-close job, and ends when
// the application is asked to exit or restart), an HTTPS release server on
// 127.0.0.1 with signatures made by the minisign tool, and an installer that
// records its arguments and whether it outlived the shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "framework/updater/curl_updater.h"
#include "framework/updater/feed.h"
#include "platform/fail_fast.h"
#include "platform/job.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "release_fixture.h"
#include "support/eventually.h"
#include "updater/shell_bridge.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::filesystem::path self_program;

using test::eventually;

// The stream is opened in append mode and closed at the end of the statement, so the line is on
// disk before the call returns and the test can read it at once.
void append_line(const std::filesystem::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

// The application of the stand-in shell. Exit and restart are recorded, and
// the process ends once the test lets it, so the test can read the final
// status first, as the App Host may before the shell has gone.
class StandInApp final : public BridgeApp {
public:
    StandInApp(UpdaterConfig config, std::filesystem::path out) : config_(std::move(config)), out_(std::move(out)) {}

    // Every update here runs through the real curl updater. The installer stall limit is lowered
    // to 3 s, so the stalled download in the conflict test reaches the error state well inside the
    // tests' 60 s polls.
    Result<std::unique_ptr<UpdaterBuilder>> updater_builder() override {
        UpdaterLimits limits;
        limits.installer.stall_timeout = std::chrono::seconds(3);
        return make_curl_updater_builder(config_, "0.2.19", limits);
    }
    // Same text as the version handed to the updater builder; the check answer reports it as
    // "current".
    std::string package_version() const override { return "0.2.19"; }
    std::shared_ptr<BridgeWindow> main_window() override { return nullptr; }
    Result<void> notify(const std::string&, const std::string&) override { return make_error("no notifications"); }
    // Returns to its caller once the line is recorded and leaves the ending to a detached thread.
    // Restart, by contrast, blocks its calling thread until the process ends. The first test
    // expects "exit 0"; the fallback test expects "restart".
    void exit(int code) override {
        append_line(out_ / "app-events", "exit " + std::to_string(code));
        (void)platform::start_detached_thread([this, code] { end_when_allowed(code); });
    }
    [[noreturn]] void restart() override {
        append_line(out_ / "app-events", "restart");
        end_when_allowed(0);
    }
    Result<void> spawn_task(std::function<void()> work) override {
        return platform::start_detached_thread(std::move(work));
    }

private:
    // Polls for the may-end file for at most 60 s, then ends the process with the given code
    // whether or not the file appeared. The fixture writes that file in let_the_shell_end and in
    // its destructor.
    [[noreturn]] void end_when_allowed(int code) {
        eventually(60s, [&] { return std::filesystem::exists(out_ / "may-end"); });
        platform::exit_process(code);
    }

    UpdaterConfig config_;
    std::filesystem::path out_;
};

// --helper=shell FEED_URL PUBKEY CA_FILE OUT
int run_stand_in(int argc, char** argv) {
    // argv here starts after --helper=shell, so four values are needed: feed URL, public key, CA
    // file and output folder. Fewer ends the process with status 2. The pid exported next is
    // inherited by any child, and the installer script polls it to tell when the shell has gone.
    if (argc < 4) return 2;
    ::setenv("TAVREL_TEST_SHELL_PID", std::to_string(::getpid()).c_str(), 1);
    // Failing to enter the kill-on-close job ends the process with status 3. The installer in
    // these tests must still be running after the shell that owns this job has ended.
    if (auto entered = platform::enter_kill_on_close_job(); !entered) return 3;
    UpdaterConfig config;
    config.endpoints = {argv[0]};
    config.pubkey = argv[1];
    config.windows_install_mode = "passive";
    config.ca_file = argv[2];
    const std::filesystem::path out = argv[3];
    // Port 0 lets the system pick a free loopback port, which is read back on the next line.
    auto listener = platform::TcpListener::bind_loopback(0, 128);
    if (!listener) return 4;
    const auto port = listener->local_address()->port;
    // The port is written under a temporary name and then renamed, so start_shell, which waits for
    // "port" to exist, never reads a partly written number.
    std::ofstream(out / "port.tmp") << port;
    std::filesystem::rename(out / "port.tmp", out / "port");
    run_shell_bridge(ShellBridge{.app = std::make_shared<StandInApp>(config, out),
                                 .token = kToken,
                                 .listener = std::move(listener.value()),
                                 .update_state = make_update_state()});
}

// Records its arguments, waits (bounded) until the shell that started it has
// ended, and records that it outlived it.
std::string installer_fixture() {
    // The arguments go to a temporary file that is renamed into place, so a test that sees
    // installer-args reads it whole. The wait gives up after 1200 rounds of 0.05 s, about 60 s,
    // exits with status 1 and never writes outlived.
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$@\" > \"$TAVREL_TEST_FLOW_OUT/installer-args.tmp\"\n"
           "mv \"$TAVREL_TEST_FLOW_OUT/installer-args.tmp\" \"$TAVREL_TEST_FLOW_OUT/installer-args\"\n"
           "i=0\n"
           "while kill -0 \"$TAVREL_TEST_SHELL_PID\" 2>/dev/null; do\n"
           "  i=$((i+1)); [ $i -gt 1200 ] && exit 1; sleep 0.05\n"
           "done\n"
           "echo yes > \"$TAVREL_TEST_FLOW_OUT/outlived\"\n";
}

class UpdateFlow : public testing::Test {
protected:
    // One release server is shared by every test in the process. ReleaseWorldEnvironment stops it
    // after the last test.
    test::ReleaseWorld& world = test::ReleaseWorld::get();
    test::TempFolder temp;  // the stand-in's temporary folder
    test::TempFolder out;
    // Empty until start_shell spawns the child, and empty again after shell_exit has reaped it, so
    // the destructor kills only a shell that is still held.
    std::optional<platform::ChildProcess> shell;
    std::uint16_t port = 0;

    ~UpdateFlow() override {
        std::ofstream(out.path() / "may-end") << "1";
        if (shell) {
            (void)shell->kill();
            (void)shell->wait();
        }
    }

    // The counter is static, so names stay distinct across every test of the run. The first call
    // in the whole run gives "<test name>-installer-1". Published files on the shared server
    // therefore never overwrite each other.
    std::string unique(const std::string& stem) {
        static int counter = 0;
        return std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + stem + "-" +
               std::to_string(++counter);
    }

    // Serves the installer and a feed naming it; the feed's address.
    std::string publish(const std::string& version, const std::string& installer, const std::string& route = "files",
                        const std::optional<std::string>& served_instead = std::nullopt) {
        const auto installer_name = unique("installer");
        const auto feed_name = unique("feed.json");
        world.put(installer_name, installer);
        // The signature is made over the real installer before served_instead, if given, replaces
        // the served bytes. The feed then carries a signature that does not match what is
        // downloaded.
        const auto signature = world.sign(installer_name, world.key());
        if (served_instead) world.put(installer_name, *served_instead);
        // The feed holds one platform entry, keyed by release_platform_name(), whose URL goes
        // through the given route. The stall test passes "stall" here.
        const nlohmann::json feed = {
            {"version", version},
            {"notes", "What changed"},
            {"platforms",
             {{std::string(release_platform_name()),
               {{"url", world.url("/" + route + "/" + installer_name)}, {"signature", signature}}}}}};
        world.put(feed_name, feed.dump());
        return world.url("/files/" + feed_name);
    }

    void start_shell(const std::string& feed_url) {
        platform::Command command;
        command.program = self_program;
        // The order must match what run_stand_in reads: feed URL, public key setting, CA file,
        // output folder.
        command.args = {"--helper=shell", feed_url, world.key().setting(), world.ca_file().string(),
                        out.path().string()};
        command.set_env("TMPDIR", temp.path().string());
        command.set_env("TAVREL_TEST_FLOW_OUT", out.path().string());
        command.stdin_mode = platform::StdioMode::null_device;
        auto child = platform::spawn(command);
        ASSERT_TRUE(child) << child.error();
        shell.emplace(std::move(child.value()));
        // The port file is written only after the listener is bound, so this wait also means the
        // shell is ready to answer.
        ASSERT_TRUE(eventually(30s, [&] { return std::filesystem::exists(out.path() / "port"); }));
        port = static_cast<std::uint16_t>(std::stoi(test::read_file(out.path() / "port")));
    }

    // Each request gets its own connection, read until the server closes it or a receive fails;
    // this relies on the bridge closing after each answer. A failed connect gives an empty string,
    // which body() turns into null.
    std::string ask(const std::string& method, const std::string& target) {
        auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port), 5s);
        if (!stream) return {};
        (void)stream->set_receive_timeout(60s);
        (void)stream->send_all(method + " " + target + " HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
        std::string text;
        char buffer[4096];
        for (;;) {
            auto got = stream->receive(std::span<char>(buffer));
            if (!got || *got == 0) return text;
            text.append(buffer, *got);
        }
    }
    // Returns null when no end of headers is found. A body that is not JSON parses without
    // throwing to a discarded value, so callers check is_object before indexing.
    static nlohmann::json body(const std::string& answer) {
        const auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos) return nullptr;
        return nlohmann::json::parse(answer.substr(end + 4), nullptr, false);
    }
    nlohmann::json status() { return body(ask("GET", "/app-update/status")); }
    // Returns the last status seen even after the 60 s run out, so callers ASSERT on its state and
    // print it.
    nlohmann::json wait_for_state(const std::string& state) {
        nlohmann::json now;
        eventually(60s, [&] {
            now = status();
            return now.is_object() && now["state"] == state;
        });
        return now;
    }
    std::string events() const { return test::read_file(out.path() / "app-events"); }
    // The state becomes "done" just before the application is asked to end:
    // what is asked is recorded a moment later.
    std::string events_once_recorded() const {
        (void)eventually(30s, [&] { return !events().empty(); });
        return events();
    }
    void let_the_shell_end() { std::ofstream(out.path() / "may-end") << "1"; }
    // Blocks until the shell ends, so let_the_shell_end must come first or the wait lasts through
    // end_when_allowed's 60 s. Resetting shell keeps the destructor from killing it again.
    std::string shell_exit() {
        auto status = shell->wait();
        shell.reset();
        return status ? status->text() : status.error();
    }
};

// In this test the shell starts the installer itself: the application is asked to exit with 0, and
// the installer still runs after the shell ends.
TEST_F(UpdateFlow, CheckThenInstallStartsTheInstallerWhichOutlivesTheShell) {
    const std::string installer = installer_fixture();
    start_shell(publish("1.2.3", installer));

    // The check answers with the feed's version and notes. As the following status shows, it
    // leaves the update record idle.
    const auto checked = ask("GET", "/app-update/check");
    EXPECT_TRUE(checked.starts_with("HTTP/1.1 200 OK\r\n")) << checked;
    EXPECT_EQ(body(checked).dump(), R"({"available":true,"current":"0.2.19","notes":"What changed","version":"1.2.3"})");
    EXPECT_EQ(status().dump(), R"({"downloaded":0,"error":null,"state":"idle","total":0,"version":null})")
        << "the check leaves the record alone";

    const auto accepted = ask("POST", "/app-update/install");
    EXPECT_TRUE(accepted.starts_with("HTTP/1.1 202 Accepted\r\n")) << accepted;
    const auto done = wait_for_state("done");
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["version"], "1.2.3");
    EXPECT_EQ(done["error"], nullptr);
    // downloaded and total both equal the installer's size, so the whole file arrived.
    EXPECT_EQ(done["downloaded"], installer.size());
    EXPECT_EQ(done["total"], installer.size());
    EXPECT_EQ(events_once_recorded(), "exit 0\n");

    // The installer is kept under TMPDIR in a folder named after the version, byte for byte as
    // published.
    const auto folder = temp.path() / "tavrel-app-update-1.2.3";
    EXPECT_EQ(test::read_file(folder / "installer"), installer);
    ASSERT_TRUE(eventually(30s, [&] { return std::filesystem::exists(out.path() / "installer-args"); }));
    // The shell's own start passes these three arguments; the script writes one per line.
    EXPECT_EQ(test::read_file(out.path() / "installer-args"), "/P\n/R\n/UPDATE\n");

    let_the_shell_end();
    EXPECT_EQ(shell_exit(), "exit code: 0");
    EXPECT_TRUE(eventually(30s, [&] { return std::filesystem::exists(out.path() / "outlived"); }))
        << "the installer ended with the shell";
}

TEST_F(UpdateFlow, InstallWhileDownloadingConflictsThenStartsAgainAfterTheError) {
    // The server sends 10 of 1,000 bytes and then nothing.
    start_shell(publish("1.2.3", std::string(1000, 'x'), "stall"));
    EXPECT_TRUE(ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    nlohmann::json progress;
    ASSERT_TRUE(eventually(30s, [&] {
        progress = status();
        return progress.is_object() && progress["downloaded"] == 10;
    })) << progress.dump();
    // total is already the full 1000 bytes and the version is set while the download is still
    // running.
    EXPECT_EQ(progress.dump(), R"({"downloaded":10,"error":null,"state":"downloading","total":1000,"version":"1.2.3"})");
    const std::string conflict = R"({"error":"An app update is already running."})";
    // A second install during the download is refused with this exact answer, headers included.
    EXPECT_EQ(ask("POST", "/app-update/install"),
              "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(conflict.size()) + "\r\nConnection: close\r\n\r\n" + conflict);

    const auto failed = wait_for_state("error");
    ASSERT_EQ(failed["state"], "error") << failed.dump();
    EXPECT_EQ(failed["version"], "1.2.3");
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
    // Once the stalled download has ended in an error, a new install is accepted again.
    EXPECT_TRUE(ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    // No exit or restart was asked for at any point.
    EXPECT_EQ(events(), "");
}

// The feed's signature covers the fixture script, but the server sends other bytes. Verification
// fails, and no download folder is left in TMPDIR.
TEST_F(UpdateFlow, TamperedInstallerEndsInErrorAndNothingIsWritten) {
    start_shell(publish("1.2.3", installer_fixture(), "files", "#!/bin/sh\necho tampered\n"));
    EXPECT_TRUE(ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    const auto failed = wait_for_state("error");
    ASSERT_EQ(failed["state"], "error") << failed.dump();
    EXPECT_EQ(failed["version"], "1.2.3");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "tavrel-app-update-1.2.3"));
    EXPECT_EQ(events(), "");
}

TEST_F(UpdateFlow, WhenTheShellCannotStartTheInstallerTheUpdaterDoesAndTheAppRestarts) {
    // A folder in the installer's place: the shell cannot write it.
    const std::string version = "1.2.3";
    // A directory in the place of the installer file, with something inside it, makes writing the
    // installer fail on the shell's side.
    std::filesystem::create_directories(temp.path() / "tavrel-app-update-1.2.3" / "installer" / "inside");
    std::filesystem::permissions(temp.path() / "tavrel-app-update-1.2.3", std::filesystem::perms::owner_all);
    start_shell(publish(version, installer_fixture()));
    EXPECT_TRUE(ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    const auto done = wait_for_state("done");
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["version"], version);
    // The updater's fallback asks for restart instead of exit, and the installer gets two
    // arguments instead of the shell's three.
    EXPECT_EQ(events_once_recorded(), "restart\n");
    ASSERT_TRUE(eventually(30s, [&] { return std::filesystem::exists(out.path() / "installer-args"); }));
    EXPECT_EQ(test::read_file(out.path() / "installer-args"), "/P\n/UPDATE\n") << "the updater's own arguments";
    let_the_shell_end();
    EXPECT_EQ(shell_exit(), "exit code: 0");
    EXPECT_TRUE(eventually(30s, [&] { return std::filesystem::exists(out.path() / "outlived"); }));
}

TEST_F(UpdateFlow, BothWaysFailingJoinTheirTexts) {
    // Not a program: neither the shell nor the updater can start it.
    const std::string version = "1.2.3";
    // The text has no interpreter line and cannot be executed, so both the shell's start and the
    // updater's fail. The error holds the shell's text, then "; ", then the updater's text.
    start_shell(publish(version, "not a program\n"));
    EXPECT_TRUE(ask("POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));
    const auto failed = wait_for_state("error");
    ASSERT_EQ(failed["state"], "error") << failed.dump();
    const std::string error = failed["error"];
    const std::string own = "could not start the installer outside the app: Exec format error (os error 8); ";
    EXPECT_TRUE(error.starts_with(own)) << error;
    // Searching from own.size() requires the updater's part to carry its own Exec format error,
    // not the one already matched in the prefix.
    EXPECT_NE(error.find("Exec format error", own.size()), std::string::npos) << "the updater's text: " << error;
    EXPECT_EQ(failed["version"], version);
    EXPECT_EQ(events(), "");
}

}  // namespace
}  // namespace tavrel

namespace {

class ReleaseWorldEnvironment : public testing::Environment {
public:
    // Stops the shared release server once, after every test has run, and only if a test started
    // it.
    void TearDown() override { tavrel::test::ReleaseWorld::stop_if_started(); }
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--helper=shell") return tavrel::run_stand_in(argc - i - 1, argv + i + 1);
    }
    // Set only in test mode, for start_shell to run this binary again.
    tavrel::self_program = std::filesystem::absolute(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ReleaseWorldEnvironment);
    return RUN_ALL_TESTS();
}
