// The shell bridge of the real shell, spoken to byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "main/loopback_port.h"
#include "platform/socket.h"
#include "platform/socket_wait.h"
#include "page_probe.h"
#include "shell_run.h"
#include "support/connection_flood.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ShellRun;

struct BridgeAccess {
    std::uint16_t port = 0;
    std::string token;
};

// Starts the shell and reads the bridge's address and token from the
// environment the fixture App Host was given.
BridgeAccess start_shell(ShellRun& run, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto port = pick_loopback_port();
    if (!port.ok()) throw std::runtime_error(port.error());
    run.start(port.value(), env);
    nlohmann::json launch;
    test::eventually(30s, [&] {
        launch = nlohmann::json::parse(run.out_file("launch.json"), nullptr, false);
        return launch.is_object();
    });
    if (!launch.is_object()) throw std::runtime_error("the App Host did not start: " + run.stderr_text());
    const std::string address = launch["env"].value("TAVREL_SHELL_BRIDGE", "");
    BridgeAccess access;
    access.port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    access.token = launch["env"].value("TAVREL_SHELL_TOKEN", "");
    return access;
}

platform::TcpStream open(const BridgeAccess& bridge) {
    auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(bridge.port), 5s);
    if (!stream.ok()) throw std::runtime_error(stream.error());
    (void)stream->set_receive_timeout(30s);
    return std::move(stream.value());
}

std::string read_to_end(platform::TcpStream& stream) {
    std::string text;
    char buffer[2048];
    for (;;) {
        auto got = stream.receive(std::span<char>(buffer));
        if (!got.ok() || got.value() == 0) return text;
        text.append(buffer, got.value());
    }
}

// Sends the bytes on a fresh connection and reads the answer to its end.
std::string send_and_read(const BridgeAccess& bridge, const std::string& bytes) {
    auto stream = open(bridge);
    (void)stream.send_all(bytes);
    return read_to_end(stream);
}

std::string request(const BridgeAccess& bridge, const std::string& method, const std::string& target) {
    return send_and_read(bridge, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                bridge.token + "\r\n\r\n");
}

std::string answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

nlohmann::json body_of(const std::string& answer) {
    return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
}

const std::string kUnauthorised =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"
    "{\"error\":\"not allowed\"}";
const std::string kUnknownRoute = answer("404 Not Found", R"({"error":"unknown route"})");

TEST(BridgeE2E, TokenTestRoutesAndAnswers) {
    ShellRun run;
    // A loopback feed passes the prefix rule, and the updater refuses plain http.
    const auto bridge = start_shell(run, {{"TAVREL_UPDATE_APP_ENDPOINT", "http://127.0.0.1:9/latest.json"}});

    // The first status of the process, before anything else was asked.
    const std::string idle = R"({"downloaded":0,"error":null,"state":"idle","total":0,"version":null})";
    ASSERT_EQ(idle.size(), 69u);
    EXPECT_EQ(request(bridge, "GET", "/app-update/status"), answer("200 OK", idle));

    const std::string t = bridge.token;
    std::string last_wrong = t;
    last_wrong.back() = last_wrong.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string head;
        bool authorised;
    };
    const std::string line = "GET /nowhere HTTP/1.1\r\n";
    const Case cases[] = {
        {"no token line", line + "\r\n", false},
        {"no token on an update route", "POST /app-update/install HTTP/1.1\r\n\r\n", false},
        {"standard", line + "Authorization: Bearer " + t + "\r\n\r\n", true},
        {"lower-case name", line + "authorization: Bearer " + t + "\r\n\r\n", true},
        {"name in capitals", line + "AUTHORIZATION: Bearer " + t + "\r\n\r\n", false},
        {"no blank after the colon", line + "Authorization:Bearer " + t + "\r\n\r\n", false},
        {"bearer in lower case", line + "Authorization: bearer " + t + "\r\n\r\n", false},
        {"token alone", line + "Authorization: " + t + "\r\n\r\n", true},
        {"two blanks after the colon", line + "Authorization:  Bearer " + t + "\r\n\r\n", true},
        {"Bearer twice", line + "Authorization: Bearer Bearer " + t + "\r\n\r\n", true},
        {"two blanks after Bearer", line + "Authorization: Bearer  " + t + "\r\n\r\n", false},
        {"last character differs", line + "Authorization: Bearer " + last_wrong + "\r\n\r\n", false},
        {"first wrong, second right", line + "Authorization: Bearer " + last_wrong + "\r\nAuthorization: Bearer " + t +
                                          "\r\n\r\n", false},
        {"first right, second wrong", line + "authorization: Bearer " + t + "\r\nAuthorization: x\r\n\r\n", true},
        {"token line after the blank line", line + "\r\nAuthorization: Bearer " + t + "\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = send_and_read(bridge, c.head);
        EXPECT_EQ(got, c.authorised ? kUnknownRoute : kUnauthorised);
        EXPECT_EQ(got.find(t), std::string::npos) << "the token never reaches an answer";
    }

    struct Route {
        const char* method;
        const char* target;
        const char* status;  // the start of the answer's status text
    };
    const Route routes[] = {
        {"GET", "/app-update/status?x=1", "404"}, {"get", "/app-update/status", "404"},
        {"GET", "/shell/notify?title=x", "404"},  {"POST", "/app-update/status", "404"},
        {"GET", "/app-update/install", "404"},    {"POST", "/app-update/check", "404"},
        {"GET", "/APP-UPDATE/STATUS", "404"},     {"GET", "/app-update/status", "200"},
        {"GET", " /app-update/status", "200"},    {"POST", "/shell/notifyx", "200"},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        const auto got = request(bridge, r.method, r.target);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::string(r.status))) << got;
        if (std::string(r.status) == "404") EXPECT_EQ(got, kUnknownRoute);
    }

    // The check fails at the updater's refusal of plain http.
    const auto checked = request(bridge, "GET", "/app-update/check");
    EXPECT_TRUE(checked.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << checked;
    const auto check_error = body_of(checked);
    ASSERT_TRUE(check_error.is_object());
    EXPECT_EQ(check_error.size(), 1u);
    EXPECT_NE(check_error.value("error", "").find(
                  "is not an https URL, and the updater settings do not allow an insecure transport"),
              std::string::npos)
        << checked;

    // An install starts, fails with the same text, and a new one is accepted.
    // The answer is a snapshot that may already show the task's first change.
    const auto accepted = request(bridge, "POST", "/app-update/install");
    EXPECT_TRUE(accepted.starts_with("HTTP/1.1 202 Accepted\r\n")) << accepted;
    const auto snapshot = body_of(accepted);
    ASSERT_TRUE(snapshot.is_object()) << accepted;
    EXPECT_TRUE(snapshot["state"] == "downloading" || snapshot["state"] == "error") << accepted;
    EXPECT_EQ(snapshot["version"], nullptr);
    nlohmann::json status;
    ASSERT_TRUE(test::eventually(20s, [&] {
        status = body_of(request(bridge, "GET", "/app-update/status"));
        return status.value("state", "") == "error";
    })) << status.dump();
    EXPECT_EQ(status["error"], check_error["error"]);
    EXPECT_EQ(status["version"], nullptr);
    EXPECT_TRUE(request(bridge, "POST", "/app-update/install").starts_with("HTTP/1.1 202 Accepted\r\n"));

    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
    EXPECT_EQ(run.log_text().find(t), std::string::npos) << "the token never reaches the log";
}

// Watches the session bus for notifications the shell sends.
class NotificationWatch {
public:
    NotificationWatch() {
        platform::Command monitor;
        monitor.program = "dbus-monitor";
        monitor.args = {"--session", "interface='org.freedesktop.Notifications',member='Notify'"};
        monitor.stdout_mode = platform::StdioMode::pipe;
        monitor.stdin_mode = platform::StdioMode::null_device;
        auto watcher = platform::spawn(monitor);
        if (!watcher.ok()) throw std::runtime_error(watcher.error());
        auto pipe = std::make_shared<platform::PipeReader>(*watcher->take_stdout());
        std::thread([seen = seen_, pipe] { seen->run(std::move(*pipe)); }).detach();
        watcher_.emplace(std::move(watcher.value()));
    }
    ~NotificationWatch() {
        (void)watcher_->kill();
        (void)watcher_->wait();
    }
    std::string text() const { return seen_->text(); }

private:
    std::shared_ptr<ShellRun::StreamReader> seen_ = std::make_shared<ShellRun::StreamReader>();
    std::optional<platform::ChildProcess> watcher_;
};

TEST(BridgeE2E, NotifyReachesTheNotificationService) {
    NotificationWatch notifications;
    const auto monitor_out = &notifications;
    ShellRun run;
    const auto bridge = start_shell(run);
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();

    EXPECT_EQ(request(bridge, "POST", "/shell/notify?title=%41%2b+x&body=%0A"), answer("200 OK", R"({"shown":true})"));
    EXPECT_TRUE(test::eventually(10s, [&] {
        const auto seen = monitor_out->text();
        return seen.find("string \"A+ x\"") != std::string::npos;
    })) << monitor_out->text();
    EXPECT_EQ(request(bridge, "POST", "/shell/notify?title=+%01%09+&body=b"), answer("200 OK", R"({"shown":false})"));
    EXPECT_EQ(request(bridge, "POST", "/shell/notify?title=%zz&title=second&body=%FF"),
              answer("200 OK", R"({"shown":true})"));
    EXPECT_TRUE(test::eventually(10s, [&] {
        const auto seen = monitor_out->text();
        return seen.find("string \"%zz\"") != std::string::npos;
    })) << monitor_out->text();
    EXPECT_EQ(monitor_out->text().find("string \"second\""), std::string::npos);

    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
}

// The road a page's notification takes: the page asks the project's own
// App Host, which relays it to the shell bridge, which shows it.
TEST(BridgeE2E, NotificationFromThePageIsShown) {
    NotificationWatch notifications;
    ShellRun run({.app_host = true});
    auto port = pick_loopback_port();
    ASSERT_TRUE(port.ok());
    const auto page = test::PageProbe::beside(port.value());
    run.start(port.value(), {page.env()});
    ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
    const std::string send =
        "fetch('/api/notify', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
        "body: JSON.stringify({title: 'From the page \u00e9', body: 'a & b'})}).then((r) => r.status)";
    std::string status;
    // The page may still be loading at first.
    EXPECT_TRUE(test::eventually(30s, [&] { return (status = page.evaluate(send).value_or("")) == "200"; })) << status;
    EXPECT_TRUE(test::eventually(10s, [&] {
        return notifications.text().find("string \"From the page \xc3\xa9\"") != std::string::npos;
    })) << notifications.text();
    // The body is markup to the notification service.
    EXPECT_NE(notifications.text().find("string \"a &amp; b\""), std::string::npos) << notifications.text();
    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
}

TEST(BridgeE2E, SlowClientsHoldNobodyUp) {
    ShellRun run;
    const auto bridge = start_shell(run);

    // Taken before the connect: the bridge's five seconds run from its
    // accept, which can come before the connect returns here.
    const auto silent_since = Clock::now();
    auto silent = open(bridge);

    // Requests on other connections are answered at once meanwhile.
    for (int i = 0; i < 3; ++i) {
        const auto begin = Clock::now();
        EXPECT_TRUE(request(bridge, "GET", "/app-update/status").starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_LT(Clock::now() - begin, 2s);
    }

    // A head that never ends is answered once 8,192 bytes have come.
    auto endless = open(bridge);
    const auto endless_since = Clock::now();
    ASSERT_TRUE(endless.send_all(std::string(9000, 'a')).ok());
    EXPECT_EQ(read_to_end(endless), kUnauthorised);
    EXPECT_LT(Clock::now() - endless_since, 4s);

    // The silent connection gets its 401 after 5 seconds.
    EXPECT_EQ(read_to_end(silent), kUnauthorised);
    const auto waited = Clock::now() - silent_since;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);

    // A head of bare line feeds is complete only at the deadline.
    auto bare = open(bridge);
    const auto bare_since = Clock::now();
    ASSERT_TRUE(bare.send_all("GET /app-update/status HTTP/1.1\nAuthorization: Bearer " + bridge.token + "\n\n").ok());
    EXPECT_TRUE(read_to_end(bare).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_GE(Clock::now() - bare_since, 4900ms);

    // The same head is answered at once when the client closes its side.
    auto closing = open(bridge);
    const auto closing_since = Clock::now();
    ASSERT_TRUE(
        closing.send_all("GET /app-update/status HTTP/1.1\nAuthorization: Bearer " + bridge.token + "\n\n").ok());
    ASSERT_TRUE(closing.shutdown_send().ok());
    EXPECT_TRUE(read_to_end(closing).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(Clock::now() - closing_since, 4s);

    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
}

// Any local program can open connections to the bridge without a token. Four
// programs keep 600 silent connections each and replace every one the bridge
// closes at once; valid requests, whole or with the head in two writes 50 ms
// apart, are answered 200 all the same, never refused for what had not yet
// come. A connection closed without an answer may be tried again.
TEST(BridgeE2E, ValidRequestsAreAnsweredUnderAConnectionFlood) {
    ShellRun run;
    const auto bridge = start_shell(run);
    {
        test::ConnectionFlood flood(std::filesystem::read_symlink("/proc/self/exe"), bridge.port, 4, 600);
        ASSERT_TRUE(flood.started());
        // The bridge has taken the flood in once it has closed some of it.
        ASSERT_TRUE(flood.wait_replaced(600, 2min)) << "the flood never reached the bridge";

        const std::string first = "GET /app-update/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        const std::string second = "Authorization: Bearer " + bridge.token + "\r\n\r\n";
        for (const bool two_writes : {true, false, true, false, true, true}) {
            SCOPED_TRACE(two_writes ? "two writes" : "whole head");
            for (int attempt = 0;; ++attempt) {
                ASSERT_LT(attempt, 100) << "closed without an answer each time";
                // A full backlog makes the connect wait for the system's retries.
                auto stream = platform::TcpStream::connect(platform::SocketAddress::loopback_v4(bridge.port), 2min);
                ASSERT_TRUE(stream.ok()) << stream.error();
                ASSERT_TRUE(stream->set_receive_timeout(1min).ok());
                if (two_writes) {
                    (void)stream->send_all(first);
                    std::this_thread::sleep_for(50ms);
                    (void)stream->send_all(second);
                } else {
                    (void)stream->send_all(first + second);
                }
                platform::WaitSlot slot{.handle = stream->native_handle()};
                ASSERT_TRUE(platform::wait_readable(std::span(&slot, 1), 1min).ok());
                ASSERT_TRUE(slot.ready) << "neither answered nor closed";
                const std::string text = read_to_end(*stream);
                if (text.empty()) continue;
                EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
                break;
            }
        }
    }
    run.terminate();
    EXPECT_EQ(run.wait_exit(30s), "exit code: 0");
}

}  // namespace
}  // namespace tavrel
