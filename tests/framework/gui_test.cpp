// The framework on a real display: single instance, windows driven from
// another thread, run and window events, renderer failures, notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child.h"
#include "framework/asset_protocol.h"

namespace tavrel {
EmbeddedAssetTable framework_test_assets();
}

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

std::string unique_id() {
    static std::atomic<int> counter{0};
    return "ai.tavrel.desktop.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class Scratch {
public:
    Scratch() {
        root_ = std::filesystem::temp_directory_path() / ("tavrel-fw-" + unique_id());
        std::filesystem::create_directories(root_);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string dir(const std::string& name) const {
        auto path = root_ / name;
        std::filesystem::create_directories(path);
        return path.string();
    }

private:
    std::filesystem::path root_;
};

// Waits for the helper's ready event; gives up at once when the helper ended.
bool ready(Child& child, const std::string& dir) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (wait_for_file(dir + "/ready", "ready", 100ms)) return true;
        if (!child.running()) return false;
    }
    return false;
}

ChildOptions app(const std::string& id, const std::string& dir, std::vector<std::string> extra = {}) {
    ChildOptions options;
    options.args = {"--helper=app", "--id=" + id, "--dir=" + dir};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    // The page's storage lives in the data folder: one per test.
    options.set_env = {{"TAVREL_DESKTOP_DATA_DIR", dir + "/data"}};
    options.capture_output = true;
    return options;
}

TEST(GuiSingleInstance, SecondStartHandsOverAndEndsWithZeroWhileTheFirstRuns) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string first_dir = scratch.dir("first");
    Child first(app(id, first_dir));
    ASSERT_TRUE(ready(first, first_dir)) << first.output();

    const std::string second_dir = scratch.dir("second");
    const std::string elsewhere = scratch.dir("elsewhere");
    auto options = app(id, second_dir, {"alpha", "two words"});
    options.cwd = elsewhere;
    Child second(options);
    const auto code = second.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << "the second copy did not end";
    EXPECT_EQ(*code, 0) << second.output();
    EXPECT_FALSE(std::filesystem::exists(second_dir + "/ready")) << "the second copy ran its setup";

    ASSERT_TRUE(wait_for_file(first_dir + "/second.json", "}", 10s));
    const auto handed = nlohmann::json::parse(read_text(first_dir + "/second.json"));
    const auto args = handed.at("args").get<std::vector<std::string>>();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[args.size() - 2], "alpha");
    EXPECT_EQ(args.back(), "two words");
    EXPECT_EQ(handed.at("cwd").get<std::string>(), std::filesystem::canonical(elsewhere).string());
    ASSERT_TRUE(wait_for_file(first_dir + "/journal.txt", "second:visible 1", 10s)) << read_text(first_dir + "/journal.txt");
    EXPECT_TRUE(first.running());

    // The session asks the program to end: the exit road with code 0.
    first.signal(SIGTERM);
    const auto first_code = first.wait_for(30s);
    ASSERT_TRUE(first_code.has_value());
    EXPECT_EQ(*first_code, 0) << first.output();
    const std::string journal = read_text(first_dir + "/journal.txt");
    EXPECT_NE(journal.find("exit_requested 0\ndestroyed main\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\nexit 0\n"), std::string::npos) << journal;
}

TEST(GuiSingleInstance, GuardOfACopyThatDiedIsTakenOver) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string first_dir = scratch.dir("first");
    Child first(app(id, first_dir));
    ASSERT_TRUE(ready(first, first_dir)) << first.output();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_for(10s).has_value());

    const std::string next_dir = scratch.dir("next");
    Child next(app(id, next_dir));
    ASSERT_TRUE(ready(next, next_dir)) << next.output();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_for(30s), std::optional<int>(0)) << next.output();
}

TEST(GuiSingleInstance, TwoCopiesStartedAtOnceDoNotBothWin) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string a_dir = scratch.dir("a"), b_dir = scratch.dir("b");
    Child a(app(id, a_dir));
    Child b(app(id, b_dir));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<int> a_code, b_code;
    while (std::chrono::steady_clock::now() < deadline && !a_code && !b_code) {
        a_code = a.wait_for(50ms);
        b_code = b.wait_for(50ms);
    }
    ASSERT_TRUE(a_code || b_code) << "neither copy handed over";
    Child& winner = a_code ? b : a;
    const std::string winner_dir = a_code ? b_dir : a_dir;
    EXPECT_EQ(a_code ? *a_code : *b_code, 0) << (a_code ? a.output() : b.output());
    ASSERT_TRUE(ready(winner, winner_dir)) << winner.output();
    EXPECT_TRUE(wait_for_file(winner_dir + "/second.json", "}", 10s));
    EXPECT_TRUE(winner.running());
    winner.signal(SIGTERM);
    EXPECT_EQ(winner.wait_for(30s), std::optional<int>(0)) << winner.output();
}

TEST(GuiWindow, OperationsFromAnotherThreadAndTheExitRoad) {
    Scratch scratch;
    const std::string dir = scratch.dir("ops");
    // Watches what reaches the notification service on the session bus.
    const std::string monitor_log = dir + "/bus.txt";
    const std::string monitor = "exec dbus-monitor \"interface='org.freedesktop.Notifications',member='Notify'\" > " +
                                monitor_log + " 2>&1";
    ChildOptions watch;
    watch.args = {"--helper=shell", monitor};
    Child bus_watch(watch);
    ASSERT_TRUE(wait_for_file(monitor_log, "NameAcquired", 10s)) << read_text(monitor_log);
    Child child(app(unique_id(), dir, {"--window-ops"}));
    const auto code = child.wait_for(90s);
    ASSERT_TRUE(code.has_value()) << read_text(dir + "/journal.txt");
    EXPECT_EQ(*code, 5) << child.output();
    const std::string journal = read_text(dir + "/journal.txt");
    for (const char* line : {"record first record\nsetup\nready\n",
                             "ops:visible 1\nops:hide ok\nops:visible 0\nops:show ok\nops:visible 1\n",
                             "ops:minimized 0\n", "ops:attention ok\n", "ops:navigate bad error\n",
                             "ops:webview url data:", "ops:hook ok\n", "ops:with_webview ok\n",
                             "ops:failure kind 1 reason 2 code 15 source chrome://kill\n", "ops:notify ok\n",
                             "ops:duplicate label refused\n", "ops:updater key\n",
                             "exit_requested 5\ndestroyed main\nexit 5\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(journal.find(line), std::string::npos) << journal;
    }
    // The service reads markup, so the body's markup characters are escaped.
    EXPECT_TRUE(wait_for_file(monitor_log, "&lt;b&gt;bold&lt;/b&gt; &amp; a notification", 5s)) << read_text(monitor_log);
}

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The page of a small embedded interface, loaded through the application's
// scheme in the real view, reports what it could load and run. The engine is
// started ahead of the window, as the shell does, and shows nothing then.
TEST(GuiAssetProtocol, PageModuleStyleAndImageComeFromTheTableUnderThePagePolicy) {
    Scratch scratch;
    const std::string dir = scratch.dir("assets");
    Child child(app(unique_id(), dir, {"--assets", "--start-engine"}));
    const auto code = child.wait_for(90s);
    ASSERT_TRUE(code.has_value()) << read_text(dir + "/journal.txt");
    ASSERT_EQ(*code, 0) << child.output() << read_text(dir + "/journal.txt");
    EXPECT_NE(read_text(dir + "/journal.txt").find("setup\nengine started, windows shown: 0\n"), std::string::npos)
        << read_text(dir + "/journal.txt");
    const auto report = nlohmann::json::parse(percent_decoded(read_text(dir + "/assets.txt")));
    EXPECT_EQ(report.at("policy").get<std::string>(), page_security_policy(framework_test_assets(), "/index.html"));
    EXPECT_EQ(report.at("inline"), "blocked") << "a script without a listed hash must not run";
    EXPECT_EQ(report.at("style"), "rgb(1, 2, 3)") << "the style sheet is served as text/css";
    EXPECT_EQ(report.at("image"), "loaded 2x3");
    EXPECT_EQ(report.at("missing"), "failed") << "a file the table lacks is not found";
    EXPECT_EQ(report.at("history"), 1) << "the engine's start left nothing in the window's history";
}

TEST(GuiWindow, CloseCanBePreventedAndTheLastClosedWindowEndsTheApplication) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string dir = scratch.dir("close");
    Child child(app(id, dir, {"--prevent-first-close"}));
    ASSERT_TRUE(ready(child, dir)) << child.output();
    // The window manager may take a moment to manage the new window.
    const std::string close = "wmctrl -c 'Tavrel test " + id + "'";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::system(close.c_str()) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(wait_for_file(dir + "/journal.txt", "close_requested main prevented", 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(child.running());
    ASSERT_EQ(std::system(close.c_str()), 0);
    const auto code = child.wait_for(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("close_requested main\ndestroyed main\nexit_requested\nexit 0\n"), std::string::npos)
        << journal;
}

TEST(GuiWindow, RestartEndsByTheExitRoadAndStartsAgainWithTheSameArguments) {
    Scratch scratch;
    const std::string id = unique_id();
    const std::string dir = scratch.dir("restart");
    Child child(app(id, dir, {"--restart-once"}));
    // The fresh start takes the single-instance guard again and runs its setup.
    ASSERT_TRUE(wait_for_file(dir + "/journal.txt", "exit 0\nrecord first record\nsetup\nready\n", 60s))
        << read_text(dir + "/journal.txt") << child.output();
    EXPECT_TRUE(child.running());
    const std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("setup\nready\nexit_requested 0\ndestroyed main\nexit 0\n"), std::string::npos) << journal;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(0)) << child.output();
}

TEST(GuiTray, WithoutATrayHostBuildingATrayIconFails) {
    if (std::getenv("TAVREL_TEST_TRAY")) GTEST_SKIP() << "a tray host runs in this session";
    Scratch scratch;
    const std::string dir = scratch.dir("tray");
    Child child(app(unique_id(), dir, {"--tray"}));
    ASSERT_TRUE(ready(child, dir)) << child.output();
    const std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("tray error no system tray is available\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("tray count 0\n"), std::string::npos) << journal;
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_for(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

// Needs a tray host (the session's trayer at the top right of the screen).
class GuiTrayHost : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(GuiTrayImages, GuiTrayHost, ::testing::Values("--tray", "--tray-without-image"),
                         [](const auto& info) { return std::string(info.index == 0 ? "WithImage" : "WithoutImage"); });

TEST_P(GuiTrayHost, TrayIconClicksAndMenu) {
    if (!std::getenv("TAVREL_TEST_TRAY")) GTEST_SKIP() << "no tray host in this session";
    Scratch scratch;
    const std::string dir = scratch.dir("tray");
    Child child(app(unique_id(), dir, {"--tray", GetParam()}));
    ASSERT_TRUE(ready(child, dir)) << child.output();
    std::string journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("tray built\ntray again refused\ntray count 1\n"), std::string::npos) << journal;

    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(std::system("xdotool mousemove 1908 12 click 1"), 0);
    EXPECT_TRUE(wait_for_file(dir + "/journal.txt", "tray click left up test-tray\n", 10s))
        << read_text(dir + "/journal.txt");
    // The right button opens the menu; its second item is quit.
    ASSERT_EQ(std::system("xdotool mousemove 1908 12 click 3 sleep 0.5 key Down Down Return"), 0);
    const auto code = child.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << read_text(dir + "/journal.txt");
    EXPECT_EQ(*code, 0);
    journal = read_text(dir + "/journal.txt");
    EXPECT_NE(journal.find("menu quit\nexit_requested 0\ndestroyed main\nexit 0\n"), std::string::npos) << journal;
}

}  // namespace
}  // namespace tavrel::test
