// The real shell under a private X display, with fixture App Hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <regex>

#include "identity/loopback_client.h"
#include "main/loopback_port.h"
#include "platform/port_listener.h"
#include "platform/self_process.h"
#include "platform/socket.h"
#include "held_thread.h"
#include "loopback_peer.h"
#include "page_probe.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LayoutOptions;
using test::ShellRun;
using test::free_port;

nlohmann::json wait_for_launch(const ShellRun& run) {
    nlohmann::json launch;
    test::eventually(30s, [&] {
        const auto text = run.out_file("launch.json");
        if (text.empty()) return false;
        launch = nlohmann::json::parse(text, nullptr, false);
        return !launch.is_discarded();
    });
    return launch;
}

bool is_token(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{64}")); }

// Ends a healthy run by the session's road and checks the orderly stop.
void end_orderly(ShellRun& run, std::uint16_t port, const std::string& shutdown_token) {
    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
    EXPECT_EQ(run.out_file("shutdown-head.txt"),
              "POST /api/control/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nx-tavrel-shutdown: " + shutdown_token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(run.out_file("shutdown-done.txt"), "1");
    EXPECT_FALSE(run.any_host_alive());
}

// Asks the window manager to close the window titled Tavrel until the shell
// has ended: a window that has just appeared may not be managed yet.
std::string close_window_until_exit(ShellRun& run) {
    std::string status = "still running";
    test::eventually(60s, [&] {
        test::run_program("/usr/bin/wmctrl", {"-c", "Tavrel"});
        status = run.wait_exit(1s);
        return status != "still running";
    });
    return status;
}

TEST(ShellE2E, StartsTheAppHostWithItsEnvironmentAndShowsThePage) {
    ShellRun run;
    test::DisplayWatch display;
    ASSERT_TRUE(display.ready());
    const auto preferred = free_port();
    run.start(preferred, {{"TAVREL_SERVER_URL", "http://127.0.0.1:1/server"}});
    const auto launch = wait_for_launch(run);
    ASSERT_TRUE(launch.is_object()) << run.stderr_text();
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    EXPECT_FALSE(display.windows_shown().empty()) << "the watch saw the window";

    const auto& env = launch["env"];
    const auto root = run.root();
    EXPECT_EQ(launch["argv"], nlohmann::json::array({(root / "host" / "server" / "index.mjs").string()}));
    EXPECT_EQ(launch["cwd"], (root / "host").string());
    const std::map<std::string, std::string> fixed = {
        {"TAVREL_PORT", std::to_string(preferred)},
        {"TAVREL_DIST", (root / "host" / "dist").string()},
        {"NODE_ENV", "production"},
        {"TAVREL_PACKAGED", "1"},
        {"TAVREL_REAL_ENGINE", "1"},
        {"TAVREL_EXIT_WITH_PARENT", "1"},
        {"TAVREL_BIND", "127.0.0.1"},
        {"TAVREL_NO_ACQUIRE", "1"},
        {"TAVREL_CONTROL_DIR", (root / "control").string()},
        {"TAVREL_SERVER_URL", "http://127.0.0.1:1/server"},
        {"TAVREL_UI_MODE", "window"},
        {"TAVREL_APP_VERSION", "0.2.19"},
    };
    for (const auto& [name, value] : fixed) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(env.contains(name));
        EXPECT_EQ(env[name], value);
    }
    EXPECT_FALSE(env.contains("TAVREL_PORT_NOTICE"));
    const std::string shutdown_token = env.value("TAVREL_SHUTDOWN_TOKEN", "");
    const std::string bridge_token = env.value("TAVREL_SHELL_TOKEN", "");
    const std::string bridge = env.value("TAVREL_SHELL_BRIDGE", "");
    EXPECT_TRUE(is_token(shutdown_token)) << shutdown_token;
    EXPECT_TRUE(is_token(bridge_token)) << bridge_token;
    EXPECT_NE(shutdown_token, bridge_token);
    EXPECT_TRUE(std::regex_match(bridge, std::regex("http://127\\.0\\.0\\.1:[0-9]+"))) << bridge;

    // The bridge listens and tests the token before anything else.
    auto refused = loopback_http_request("GET", bridge + "/app-update/status");
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(refused->body, "{\"error\":\"not allowed\"}");
    auto unknown = loopback_http_request("GET", bridge + "/nowhere", LoopbackHeader{"Authorization", "Bearer " + bridge_token});
    ASSERT_TRUE(unknown.ok()) << unknown.error();
    EXPECT_EQ(unknown->status_line, "HTTP/1.1 404 Not Found");

    // The page painted: the middle of the window takes the fixture page's
    // background colour. Then keep a picture of the desktop to look at.
    std::string colour;
    const bool painted = test::eventually(30s, [&] {
        const auto centre = test::window_centre(run.pid(), "Tavrel");
        colour = centre ? test::screen_pixel(centre->first, centre->second) : "";
        return colour == "#1D6F42";
    });
    const auto shot = std::filesystem::path(TAVREL_TEST_ARTIFACTS) / "main-window.png";
    std::filesystem::create_directories(shot.parent_path());
    test::run_program("/usr/bin/import", {"-window", "root", shot.string()});
    EXPECT_TRUE(painted) << "the middle of the window is " << colour << ", not the page's #1D6F42; see " << shot;

    // Nothing has checked for an update: the network library and the TLS
    // stack under it are not loaded.
    std::ifstream maps_file("/proc/" + std::to_string(run.pid()) + "/maps");
    const std::string maps((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
    ASSERT_NE(maps.find("libQt6WebEngineCore"), std::string::npos) << "the shell's own map was read";
    EXPECT_EQ(maps.find("libcurl"), std::string::npos);

    end_orderly(run, preferred, shutdown_token);
}

// The main road with the project's own App Host: the window shows its
// page, painted, and the page hears from the App Host; the end of the
// session stops the App Host in order.
TEST(ShellE2E, ShowsTheAppHostsOwnPage) {
    ShellRun run({.app_host = true});
    const auto port = free_port();
    const auto page = test::PageProbe::beside(port);
    run.start(port, {page.env()});
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(test::eventually(30s, [&] { return page.address() == base + "/"; })) << page.address();
    std::string status;
    EXPECT_TRUE(test::eventually(30s, [&] {
        status = page.evaluate("document.getElementById('host-status').textContent").value_or("");
        return status.starts_with("\"Running: version 0.2.19, up for ");
    })) << status;
    const std::string window = run.window_id("Tavrel", 30s);
    ASSERT_FALSE(window.empty()) << "no main window";
    EXPECT_TRUE(test::eventually(30s, [&] { return test::app_page_painted(window, run.root().parent_path()); }));
    ASSERT_FALSE(run.host_pids().empty()) << run.log_text();
    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
    EXPECT_NE(run.log_text().find("[host] stopping: the desktop shell asked for it\n"), std::string::npos)
        << run.log_text();
    EXPECT_FALSE(run.any_host_alive());
}

TEST(ShellE2E, SlowAppHostIsWaitedForAndClosingTheWindowStopsIt) {
    ShellRun run({.fixture = "slow.mjs"});
    const auto port = free_port();
    const auto begin = Clock::now();
    run.start(port);
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    EXPECT_GE(Clock::now() - begin, 1500ms);
    EXPECT_EQ(close_window_until_exit(run), "exit code: 0");
    EXPECT_FALSE(run.out_file("shutdown-head.txt").empty());
    EXPECT_EQ(run.out_file("shutdown-done.txt"), "1");
    EXPECT_FALSE(run.any_host_alive());
}

TEST(ShellE2E, BusyPreferredPortGivesAPortNotice) {
    struct Case {
        const char* name;
        bool model_server;
    };
    for (const Case c : {Case{"silent holder", false}, Case{"model server", true}}) {
        SCOPED_TRACE(c.name);
        const auto preferred = free_port();
        std::optional<platform::TcpListener> silent;
        std::optional<platform::ChildProcess> model;
        std::int64_t model_pid = 0;
        if (c.model_server) {
            platform::Command command;
            command.program = test::node_program();
            command.args = {test::fixture("model-server.mjs").string(), std::to_string(preferred)};
            command.stdout_mode = platform::StdioMode::pipe;
            auto started = platform::spawn(command);
            ASSERT_TRUE(started.ok()) << started.error();
            model_pid = started->pid();
            auto ready = *started->take_stdout();
            char byte = 0;
            (void)ready.read(std::span<char>(&byte, 1));
            model.emplace(std::move(started.value()));
        } else {
            // Listens and never answers: the probe runs into its read time-out.
            auto listener = platform::TcpListener::bind_loopback(preferred, 128);
            ASSERT_TRUE(listener.ok()) << listener.error();
            silent.emplace(std::move(listener.value()));
        }
        ShellRun run;
        run.start(preferred);
        const auto launch = wait_for_launch(run);
        ASSERT_TRUE(launch.is_object()) << run.stderr_text();
        const std::string used = launch["env"].value("TAVREL_PORT", "");
        EXPECT_NE(used, std::to_string(preferred));
        EXPECT_EQ(launch["env"].value("TAVREL_PORT_NOTICE", ""),
                  "busy:" + std::to_string(preferred) + ":" + used + (c.model_server ? ":terminal" : ""));
        ASSERT_TRUE(run.wait_for_window(60s));
        end_orderly(run, static_cast<std::uint16_t>(std::stoi(used)), launch["env"].value("TAVREL_SHUTDOWN_TOKEN", ""));
        if (model) {
            test::kill_pid(model_pid);
            (void)model->wait();
        }
    }
}

// Neither a holder of the preferred port that answers one byte a second nor
// a reader of the shell's standard output that never reads may hold up the
// start or the App Host's lines in the log.
TEST(ShellE2E, HostileSurroundingsDoNotHoldUpTheStart) {
    testing::LoopbackPeer holder({.pieces = {"H"}, .gap = 1s, .repeat_last = 120});
    ASSERT_TRUE(holder.listening());
    ShellRun run({.fixture = "flood-output.mjs"});
    const auto begin = Clock::now();
    run.start(holder.port(), {}, true, false);
    const auto launch = wait_for_launch(run);
    ASSERT_TRUE(launch.is_object()) << run.stderr_text();
    EXPECT_LT(Clock::now() - begin, 20s) << "the probe of the busy port is bounded as a whole";
    const std::string used = launch["env"].value("TAVREL_PORT", "");
    EXPECT_EQ(launch["env"].value("TAVREL_PORT_NOTICE", ""), "busy:" + std::to_string(holder.port()) + ":" + used);
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text() << run.log_text().substr(0, 2000);
    EXPECT_TRUE(test::eventually(30s, [&] { return run.log_text().find("[host] after the flood\n") != std::string::npos; }))
        << run.log_text().size() << " bytes in the log, ending " << run.log_text().substr(run.log_text().size() - std::min<std::size_t>(run.log_text().size(), 600));
    end_orderly(run, static_cast<std::uint16_t>(std::stoi(used)), launch["env"].value("TAVREL_SHUTDOWN_TOKEN", ""));
}

// A standard error that is full and never read, as that of a stopped log
// collector: what the shell and its toolkit print there is dropped, and the
// window still shows.
TEST(ShellE2E, FullStandardErrorDoesNotHoldUpTheStart) {
    ShellRun run;
    // Every message category of the toolkit on: it prints far more than a
    // pipe holds before the window is up. Not the one that a library prints
    // while it is loaded, before the program's own code runs.
    run.start(free_port(), {{"QT_LOGGING_RULES", "qt.qpa.*.debug=true"}}, true, true,
              {TAVREL_FULL_STDERR});
    ASSERT_TRUE(run.wait_for_window(60s)) << run.log_text();
}

TEST(ShellE2E, StartFailuresEndWithCodeOneAndNoWindow) {
    struct Case {
        const char* name;
        LayoutOptions layout;
        std::string text;  // a regular expression for the failure text
    };
    const Case cases[] = {
        {"built UI missing", {.dist = false},
         R"(the built UI is missing at \S+/installed/host/dist; run "npm --prefix host run build")"},
        {"no node runtime", {.node = false},
         R"(the bundled Node runtime is missing \(looked for \S+/installed/node/bin/node and \S+/installed/\.\./\.\./\.\./toolchain/node/node-v24\.12\.0-linux-x64/bin/node\))"},
        {"node cannot start", {.node_executable = false},
         R"(could not start the App Host on \S+/installed/node/bin/node: .+)"},
        {"host exits", {.fixture = "exit-1.mjs"},
         R"(the Tavrel App Host stopped before it became healthy: exit status exit code: 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRun run(c.layout);
        test::DisplayWatch display;
        ASSERT_TRUE(display.ready());
        run.start(free_port());
        EXPECT_EQ(run.wait_exit(30s), "exit code: 1");
        const auto shown = display.windows_shown();
        EXPECT_TRUE(shown.empty()) << "a window was shown:\n" << shown.front();
        EXPECT_TRUE(std::regex_search(run.log_text(), std::regex(c.text))) << run.log_text();
        EXPECT_FALSE(run.any_host_alive());
    }
}

// Between the port's choice and the App Host's listen another program can
// take the port and answer as the App Host would. No probe and no page go to
// it: the start fails and says why, also when the App Host's own listen
// then fails on the taken port.
TEST(ShellE2E, AnotherProgramOnTheAppHostsPortFailsTheStart) {
    struct Case {
        const char* name;
        bool other_user;
        bool host_listens;  // the App Host tries to listen once the port is taken
    };
    const Case cases[] = {
        {"a program of this user, then the App Host's listen fails", false, true},
        {"a program of another user, then the App Host's listen fails", true, true},
        {"a program of another user while the App Host has not listened yet", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && ::geteuid() != 0) {
            std::cout << "skipped (needs root to run a program as another user): " << c.name << "\n";
            continue;
        }
        ShellRun run({.fixture = "late-listen.mjs"});
        test::DisplayWatch display;
        ASSERT_TRUE(display.ready());
        run.start(free_port());
        std::string port_text;
        ASSERT_TRUE(test::eventually(60s, [&] {
            port_text = run.out_file("port");
            return !port_text.empty();
        })) << run.stderr_text();
        const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

        std::optional<test::LoopbackPeer> same_user;
        struct Ended {
            std::optional<platform::ChildProcess> child;
            ~Ended() {
                if (!child) return;
                (void)child->kill();
                (void)child->wait();
            }
        } other_user;
        if (c.other_user) {
            // The program's text goes on the command line: the other user may
            // not be able to read the source tree (a home folder of 0700).
            auto started = platform::spawn({.program = "/usr/bin/setpriv",
                                            .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                     "/usr/bin/python3", "-c",
                                                     test::read_file(test::fixture("foreign-host.py")), port_text},
                                            .current_dir = std::filesystem::path("/")});
            ASSERT_TRUE(started.ok()) << started.error();
            other_user.child.emplace(std::move(started.value()));
        } else {
            same_user.emplace([](const std::string&) { return test::http_answer("200 OK", "{\"ok\":true,\"uptimeSec\":1}"); },
                              port);
        }
        const bool taken = test::eventually(30s, [port] {
            auto seen = platform::tcp_port_has_listener(port);
            return seen.ok() && seen.value();
        });
        if (c.host_listens) test::write_file(run.out() / "listen", "");

        EXPECT_TRUE(taken) << "the other program never listened";
        EXPECT_EQ(run.wait_exit(60s), "exit code: 1");
        const auto shown = display.windows_shown();
        EXPECT_TRUE(shown.empty()) << "a window was shown:\n" << shown.front();
        EXPECT_NE(run.log_text().find("START FAILED: another program holds the App Host's port " + port_text + "\n"),
                  std::string::npos)
            << run.log_text();
        // The way out is to free or change the port, not merely to try again.
        EXPECT_NE(run.crash_text().find("Meaning:  Another program on this computer holds the network port"),
                  std::string::npos)
            << run.crash_text();
        if (same_user) EXPECT_TRUE(same_user->exchanges().empty()) << same_user->exchanges().front().head;
        EXPECT_FALSE(run.any_host_alive());
    }
}

// The App Host's port is refused only for a listener proven to be another's:
// a listener that the App Host starts through a shell in a session of its
// own (which the keeper above the App Host then adopts) is the App Host's,
// and another user's IPv6-only listener on the port takes no connection to
// 127.0.0.1. Either way the window opens.
TEST(ShellE2E, ListenersThatAreTheAppHostsOrTakeNothingOfItsFailNoStart) {
    struct Case {
        const char* name;
        const char* fixture;
        bool other_user_ipv6_only;
    };
    const Case cases[] = {
        {"a listener the App Host starts in a session of its own", "daemon-listener.mjs", false},
        {"another user's IPv6-only listener on the port", "record.mjs", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user_ipv6_only && !test::ForeignListener::possible()) {
            std::cout << "skipped (needs root to run a program as another user): " << c.name << "\n";
            continue;
        }
        ShellRun run({.fixture = c.fixture});
        const auto port = free_port();
        std::optional<test::ForeignListener> other;
        if (c.other_user_ipv6_only) {
            other.emplace(port, "::", true);
            ASSERT_TRUE(other->listening());
        }
        run.start(port);
        ASSERT_TRUE(run.wait_for_window(60s)) << run.log_text();
        EXPECT_EQ(run.log_text().find("START FAILED"), std::string::npos) << run.log_text();
        if (!c.other_user_ipv6_only) {
            const std::string listener = run.out_file("listener-pid");
            ASSERT_FALSE(listener.empty());
            const auto parent = test::process_parent(std::stoll(listener));
            EXPECT_EQ(test::read_file("/proc/" + std::to_string(parent) + "/comm"), "tavrel-keeper\n")
                << "the listener's parent is not the keeper above the App Host";
        } else {
            EXPECT_EQ(wait_for_launch(run)["env"].value("TAVREL_PORT", ""), std::to_string(port));
        }
        run.kill();
        EXPECT_TRUE(test::eventually(30s, [&] { return !run.any_host_alive(); }));
    }
}

// A wait that fails ends with what its probes really met. `ending` is a
// pattern; nothing stands for the connection's own error.
void expect_failed_wait_ending(const char* fixture, const std::vector<std::pair<std::string, std::string>>& env,
                               const char* ending) {
    ShellRun run({.fixture = fixture});
    const auto port = free_port();
    run.start(port, env);
    EXPECT_EQ(run.wait_exit(120s), "exit code: 1");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    const std::string log = run.log_text();
    if (ending == nullptr) {
        // The port itself may have been taken by anything since the run; a
        // port this test holds bound without listening refuses for certain.
        const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(held, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
        auto refused = loopback_http_get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/health");
        ::close(held);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(log.find("START FAILED: the Tavrel App Host did not become healthy at " + url + ": " +
                           refused.error() + "\n"),
                  std::string::npos)
            << log;
    } else {
        const std::string escaped_url = std::regex_replace(url, std::regex(R"([.])"), R"(\.)");
        EXPECT_TRUE(std::regex_search(
            log, std::regex("START FAILED: the Tavrel App Host did not become healthy at " + escaped_url + ": " + ending + "\n")))
            << log;
        EXPECT_EQ(run.out_file("health-drip-begun.txt"), "1") << "no probe reached the App Host";
    }
    EXPECT_FALSE(run.any_host_alive());
}

// Nothing listens for the whole 60 s: the text ends with the connection's
// own error.
TEST(ShellE2E, AHealthWaitWithNothingListeningEndsWithTheConnectionsError) {
    expect_failed_wait_ending("late-listen.mjs", {}, nullptr);
}

// The App Host listens late and then drips its health answer past the limit:
// the text ends with the whole exchange's bound.
TEST(ShellE2E, AHealthWaitForALateListenAndADrippedAnswerEndsWithTheBound) {
    expect_failed_wait_ending(
        "drip.mjs",
        {{"TAVREL_FIXTURE_LISTEN_AFTER_MS", "1000"}, {"TAVREL_FIXTURE_DRIP", "health"}, {"TAVREL_FIXTURE_DRIP_MS", "1000"}},
        R"(the answer took longer than \d+ ms)");
}

TEST(ShellE2E, TestPanicEndsTheShellBeforeTheAppHostStarts) {
    ShellRun run;
    run.start(free_port(), {{"TAVREL_DESKTOP_TEST_PANIC", ""}});
    EXPECT_EQ(run.wait_exit(30s), "signal: 6");
    EXPECT_TRUE(run.host_pids().empty());
    EXPECT_NE(run.crash_text().find("TAVREL_DESKTOP_TEST_PANIC is set: the app panics on purpose"), std::string::npos)
        << run.crash_text();
}

TEST(ShellE2E, AppHostIsKilledBeforeTheFailureIsShown) {
    // Without TAVREL_NO_DIALOG the failure is shown in a message box, a
    // program of its own that the shell waits for; while the box is up the
    // App Host must already be gone.
    ShellRun run({.fixture = "no-uptime.mjs"});
    const auto port = free_port();
    const auto begin = Clock::now();
    run.start(port, {}, false);
    ASSERT_TRUE(test::eventually(90s, [&] { return test::any_window_titled("Tavrel"); }));
    // The wait lasted its whole limit: it began after the start and before
    // the first probe that reached the App Host.
    const auto shown = std::chrono::system_clock::now();
    EXPECT_GE(Clock::now() - begin, 60s);
    const std::string first_probe = run.out_file("first-health-probe.txt");
    ASSERT_FALSE(first_probe.empty());
    const std::chrono::system_clock::time_point probed{std::chrono::milliseconds(std::stoll(first_probe))};
    EXPECT_LT(shown - probed, 75s);
    EXPECT_TRUE(test::process_alive(run.pid()));
    EXPECT_FALSE(run.any_host_alive());
    EXPECT_NE(run.log_text().find("the Tavrel App Host did not become healthy at http://127.0.0.1:" +
                                  std::to_string(port) + "/api/health: the host answered with a non-2xx status"),
              std::string::npos)
        << run.log_text();
    // Closing the box lets the start failure end the shell.
    EXPECT_EQ(close_window_until_exit(run), "exit code: 1");
}

TEST(ShellE2E, AppHostOutputReachesTheLogAndTheShellsStreams) {
    ShellRun run({.fixture = "noisy.mjs"});
    const auto port = free_port();
    run.start(port);
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
    const std::string long_line(30000, 'x');
    const std::string log = run.log_text();
    for (const std::string& entry : std::vector<std::string>{"[host] plain line\n", "[host] bad \xef\xbf\xbd\xef\xbf\xbd bytes\n",
                                    "[host] " + long_line + "\n", "[host] error line one\n", "[host] in\rside\n",
                                    "[host] \n", "[host] last words without a line feed\n"}) {
        SCOPED_TRACE(entry.substr(0, 40));
        EXPECT_NE(log.find(entry), std::string::npos);
    }
    EXPECT_NE(run.stdout_text().find("plain line\nbad \xef\xbf\xbd\xef\xbf\xbd bytes\n" + long_line + "\n"), std::string::npos);
    EXPECT_NE(run.stdout_text().find("last words without a line feed\n"), std::string::npos);
    EXPECT_NE(run.stderr_text().find("error line one\nin\rside\n"), std::string::npos);
    EXPECT_FALSE(run.any_host_alive());
}

// The relay of the App Host's standard output is held still while the shell
// ends, as a loaded machine may hold it: the exit waits for it, and the last
// line, which has no line feed, still reaches the log and the echo.
TEST(ShellE2E, TheExitWaitsForTheAppHostsLastLine) {
    ShellRun run({.fixture = "noisy.mjs"});
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    ASSERT_EQ(run.host_pids().size(), 1u);
    const auto host = run.host_pids().front();
    // Every line before the last one has come through; the relay waits in
    // its read for the rest of the last.
    ASSERT_TRUE(test::eventually(30s, [&] { return run.stdout_text().ends_with("x\n\n"); }));
    const auto pipe = test::descriptor_on_same_pipe(run.pid(), host, 1);
    ASSERT_TRUE(pipe.has_value());
    std::optional<std::int64_t> relay;
    ASSERT_TRUE(test::eventually(30s, [&] { return (relay = test::thread_reading(run.pid(), *pipe)).has_value(); }));
    {
        test::HeldThread held(run.pid(), *relay);
        ASSERT_TRUE(held.held());
        run.terminate();
        // Held until the App Host has gone, then for two seconds more unless
        // the shell ends without the relay meanwhile.
        ASSERT_TRUE(test::eventually(60s, [&] { return !test::process_alive(host); }));
        (void)test::eventually(2s, [&] { return !test::process_alive(run.pid()); });
    }
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
    EXPECT_NE(run.log_text().find("[host] last words without a line feed\n"), std::string::npos);
    EXPECT_TRUE(run.stdout_text().ends_with("\nlast words without a line feed\n"));
}

// Each App Host still running and its parent (its keeper while that lives):
// tells a slow end from a missed one.
std::string hosts_left(const ShellRun& run) {
    auto described = [](std::int64_t pid) {
        const char state = test::process_state(pid);
        return std::to_string(pid) + (state ? std::string(" in state ") + state : std::string(" gone"));
    };
    std::string text;
    for (auto pid : run.host_pids()) {
        if (!test::process_alive(pid)) continue;
        text += described(pid) + ", its parent " + described(test::process_parent(pid)) + "\n";
    }
    return text;
}

// The shell's keeper ends the App Host when the shell is killed; on a busy
// machine that end may take its time, which the wait allows for.
TEST(ShellE2E, KilledShellLeavesNoAppHost) {
    ShellRun run;
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    ASSERT_TRUE(run.any_host_alive());
    run.kill();
    EXPECT_EQ(run.wait_exit(60s), "signal: 9");
    std::string left;
    EXPECT_TRUE(test::eventually(60s, [&] {
        left = hosts_left(run);
        return left.empty();
    })) << "still running:\n"
        << left;
}

TEST(ShellE2E, AppHostThatIgnoresTheShutdownIsKilledAfterSixtySeconds) {
    ShellRun run({.fixture = "ignore-shutdown.mjs"});
    run.start(free_port());
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    const auto begin = Clock::now();
    run.terminate();
    EXPECT_EQ(run.wait_exit(90s), "exit code: 0");
    const auto took = Clock::now() - begin;
    EXPECT_GE(took, 60s);
    EXPECT_LT(took, 70s);
    EXPECT_FALSE(run.out_file("shutdown-head.txt").empty());
    EXPECT_FALSE(run.any_host_alive());
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// As root the web engine starts only without its sandbox; the shell's own
// check ahead of it must read the settings as the engine reads them. Where
// it reads them otherwise, the engine ends the process before the window
// exists, or the shell refuses an engine that would have run.
struct SandboxCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool runs;
};

void PrintTo(const SandboxCase& c, std::ostream* os) { *os << c.name; }

class EngineSandboxAsRoot : public ::testing::TestWithParam<SandboxCase> {};

TEST_P(EngineSandboxAsRoot, TheShellAgreesWithTheEngine) {
    if (!platform::runs_as_root()) GTEST_SKIP() << "the engine's sandbox rule for root";
    ShellRun run;
    run.withhold_env("QTWEBENGINE_DISABLE_SANDBOX");
    run.withhold_env("QTWEBENGINE_CHROMIUM_FLAGS");
    run.start(free_port(), GetParam().env);
    if (GetParam().runs) {
        ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text() << run.log_text();
        run.terminate();
        EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
        return;
    }
    EXPECT_EQ(run.wait_exit(60s), "exit code: 1") << run.stderr_text();
    EXPECT_NE(run.crash_text().find("What:     the Tavrel window could not be opened: the web view cannot run as root "
                                    "with its sandbox on"),
              std::string::npos)
        << "no report; the shell said:\n" << run.stderr_text() << run.log_text();
    EXPECT_FALSE(run.any_host_alive());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EngineSandboxAsRoot,
    ::testing::Values(SandboxCase{"FlagThatOnlyBeginsWithTheName", {{"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandboxing"}}, false},
                    SandboxCase{"FlagInsideAnother", {{"QTWEBENGINE_CHROMIUM_FLAGS", "--x--no-sandbox"}}, false},
                    SandboxCase{"FlagAfterATab", {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu\t--no-sandbox"}}, false},
                    SandboxCase{"FlagAmongOthers", {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu  --no-sandbox "}}, true},
                    SandboxCase{"DisabledWithZero", {{"QTWEBENGINE_DISABLE_SANDBOX", "0"}}, true},
                    SandboxCase{"DisabledWithNothing", {{"QTWEBENGINE_DISABLE_SANDBOX", ""}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel
