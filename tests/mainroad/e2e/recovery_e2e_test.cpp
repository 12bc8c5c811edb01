// The real shell under a private X display: a killed page renderer is logged
// and the page is loaded again.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "main/loopback_port.h"
#include "shell_run.h"
#include "support/window_box.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool descends_from(std::int64_t pid, std::int64_t ancestor) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        pid = test::process_parent(pid);
        if (pid == ancestor) return true;
    }
    return false;
}

// The web-engine renderer processes the shell started.
std::vector<std::int64_t> renderer_pids(std::int64_t shell) {
    std::vector<std::int64_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find("QtWebEngineProcess") == std::string::npos) continue;
        // A forked renderer rewrites its command line into one space-separated text.
        if (cmdline.find("--type=renderer ") == std::string::npos) continue;
        const auto pid = std::stoll(name);
        if (descends_from(pid, shell)) found.push_back(pid);
    }
    return found;
}

class RecoveryE2E : public ::testing::Test {
protected:
    // Starts the shell and waits until its page shows `first_shown` (after
    // the base address).
    void start(const std::string& first_shown, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        auto port = pick_loopback_port();
        ASSERT_TRUE(port.ok()) << port.error();
        run_.start(port.value(), env);
        ASSERT_TRUE(run_.wait_for_window(60s)) << run_.stderr_text();
        base_ = "http://127.0.0.1:" + std::to_string(port.value());
        ASSERT_TRUE(requested("GET / HTTP/1.1"));
        ASSERT_TRUE(shown(base_ + first_shown));
    }

    bool requested(const std::string& line) {
        const bool seen = test::eventually(30s, [&] {
            return run_.out_file("requests.txt").find(line + "\n") != std::string::npos;
        });
        if (!seen) ADD_FAILURE() << "no request " << line << " in:\n" << run_.out_file("requests.txt");
        return seen;
    }

    // The fixture's page reports each address it shows once the web view has it.
    bool shown(const std::string& address) {
        const bool seen = test::eventually(30s, [&] {
            return run_.out_file("ready.txt").find(address + "\n") != std::string::npos;
        });
        if (!seen) ADD_FAILURE() << "the page never showed " << address << "; it showed:\n" << run_.out_file("ready.txt");
        return seen;
    }

    void kill_renderer() {
        std::vector<std::int64_t> renderers;
        ASSERT_TRUE(test::eventually(30s, [&] { return !(renderers = renderer_pids(run_.pid())).empty(); }))
            << test::run_program("/bin/ps", {"-eo", "pid,ppid,args"});
        for (const auto pid : renderers) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Waits until the log holds these shell lines in this order after `from`;
    // gives the position after the last one.
    std::size_t expect_log(const std::vector<std::string>& messages, std::size_t from = 0) {
        std::string log;
        test::eventually(30s, [&] {
            log = run_.log_text();
            return log.find("[shell] " + messages.back() + "\n", from) != std::string::npos;
        });
        for (const auto& message : messages) {
            const auto at = log.find("[shell] " + message + "\n", from);
            if (at == std::string::npos) {
                ADD_FAILURE() << "missing \"" << message << "\" in:\n" << log;
                return from;
            }
            from = at + message.size() + 9;
        }
        return from;
    }

    // The X window id of the shell's main window.
    std::string main_window() {
        const std::string found = test::run_program(
            "/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(run_.pid()), "--name", "^Tavrel$"});
        return found.substr(0, found.find('\n'));
    }

    // Whether the fixture's page, white where it holds no text, is painted in
    // the middle of the window: an empty view shows the toolkit's grey there.
    bool page_painted(const std::string& window) {
        const fs::path shot = run_.root().parent_path() / "painted.png";
        test::run_program("/usr/bin/import", {"-window", window, shot.string()});
        const std::string pixel = test::run_program(
            "/usr/bin/convert", {shot.string(), "-gravity", "center", "-crop", "1x1+0+0", "+repage", "txt:-"});
        return pixel.find("#FFFFFF") != std::string::npos;
    }

    void expect_painted() {
        const std::string window = main_window();
        EXPECT_TRUE(test::eventually(30s, [&] { return page_painted(window); }))
            << "the page is not painted (see " << save_screen("page-not-painted.png") << ")";
    }

    // The whole screen, kept among the test artifacts.
    fs::path save_screen(const std::string& name) {
        const auto shot = fs::path(TAVREL_TEST_ARTIFACTS) / name;
        fs::create_directories(shot.parent_path());
        test::run_program("/usr/bin/import", {"-window", "root", shot.string()});
        return shot;
    }

    void end_orderly() {
        run_.terminate();
        EXPECT_EQ(run_.wait_exit(30s), "exit code: 0");
        EXPECT_FALSE(run_.any_host_alive());
    }

    test::ShellRun run_{{.fixture = "page-requests.mjs"}};
    std::string base_;
};

TEST_F(RecoveryE2E, KilledRendererIsLoggedAndThePageLoadedAgain) {
    start("/");
    kill_renderer();
    expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " + base_ + "/",
                "loading the page again (recovery 1): " + base_ + "/?recovery=1"});
    requested("GET /?recovery=1 HTTP/1.1");
    shown(base_ + "/?recovery=1");
    // The page loaded after the renderer's loss is painted, not only loaded.
    expect_painted();
    end_orderly();
}

TEST_F(RecoveryE2E, RouteCarriedOnceAndThirdFailureGivesUp) {
    // The page's own script moves it to the route before it reports itself.
    start("/#/chat/42", {{"TAVREL_FIXTURE_ROUTE", "#/chat/42"}});
    kill_renderer();
    auto at = expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " +
                              base_ + "/#/chat/42",
                          "loading the page again (recovery 1): " + base_ + "/?recovery=1#/chat/42"});
    ASSERT_TRUE(requested("GET /?recovery=1 HTTP/1.1"));
    ASSERT_TRUE(shown(base_ + "/?recovery=1#/chat/42"));

    kill_renderer();
    at = expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " + base_ +
                         "/?recovery=1#/chat/42",
                     "loading the page again (recovery 2): " + base_ + "/?recovery=2"},
                    at);
    ASSERT_TRUE(requested("GET /?recovery=2 HTTP/1.1"));
    ASSERT_TRUE(shown(base_ + "/?recovery=2"));
    expect_painted();

    kill_renderer();
    expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " + base_ +
                    "/?recovery=2",
                "the page's renderer failed again within two minutes of two recoveries; the window is left as it is "
                "(Reload in the page loads it again)"},
               at);
    end_orderly();
    // A reload is announced in the log before it starts, by the same handler
    // that wrote the give-up line; after the exit nothing more can come.
    EXPECT_EQ(run_.log_text().find("(recovery 3)"), std::string::npos) << run_.log_text();
    EXPECT_EQ(run_.out_file("requests.txt").find("recovery=3"), std::string::npos);
}

// Keys go to the window that has the focus: the main window is brought
// forward first. The toolkit may learn that its window is active only after
// the key has arrived and then drop it, so the keys are pressed again while
// what they should bring about has not happened.
bool press_until(const std::string& window, const std::string& keys, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        test::run_program("/usr/bin/xdotool", {"windowactivate", "--sync", window});
        test::run_program("/usr/bin/xdotool", {"key", "--clearmodifiers", keys});
        if (test::eventually(3s, done)) return true;
    }
    return false;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

struct Place {
    int x = 0, y = 0;
};

// The middle of the widest area in the product's blue (#2f5bd3) in the
// window, on the screen: the stopped page's Reload button. The logo beside
// the product name is the same blue but square.
std::optional<Place> reload_button(const std::string& window, const fs::path& scratch) {
    const auto box = test::parse_xwininfo(test::run_program("/usr/bin/xwininfo", {"-id", window}));
    if (!box) return std::nullopt;
    const int window_x = box->x, window_y = box->y;

    const fs::path shot = scratch / "window.png";
    test::run_program("/usr/bin/import", {"-window", window, shot.string()});
    const std::string parts = test::run_program(
        "/usr/bin/convert", {shot.string(), "-alpha", "off", "-fuzz", "3%", "-fill", "black", "+opaque", "#2f5bd3",
                             "-fill", "white", "-opaque", "#2f5bd3", "-define", "connected-components:verbose=true",
                             "-connected-components", "8", "null:"});
    // "  3: 80x31+24+150 63.5,165.0 2480 srgb(255,255,255)"
    static const std::regex part(R"(^\s*\d+: (\d+)x(\d+)\+(\d+)\+(\d+) \S+ \d+ (\S+)$)");
    std::smatch m;
    std::optional<Place> best;
    int best_width = 0;
    std::istringstream lines(parts);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, m, part)) continue;
        const int width = std::stoi(m[1]), height = std::stoi(m[2]);
        const std::string colour = m[5].str();
        const bool white = colour == "srgb(255,255,255)" || colour == "gray(255)" || colour == "white";
        if (!white || width < 2 * height || height < 10 || width <= best_width) continue;
        best_width = width;
        best = Place{window_x + std::stoi(m[3]) + width / 2, window_y + std::stoi(m[4]) + height / 2};
    }
    return best;
}

TEST_F(RecoveryE2E, AfterTheGiveUpTheStoppedPageAndTheReloadKeysBringThePageBack) {
    start("/");
    const std::string main = main_window();
    ASSERT_FALSE(main.empty());
    const auto pages = [&] { return count(run_.out_file("requests.txt"), "GET / HTTP/1.1\n"); };
    const fs::path scratch = run_.root().parent_path();

    // F5 at any time: the page is loaded again, as it is.
    std::size_t before = pages();
    ASSERT_TRUE(press_until(main, "F5", [&] { return pages() > before; })) << run_.out_file("requests.txt");
    before = pages();
    ASSERT_TRUE(press_until(main, "ctrl+r", [&] { return pages() > before; })) << run_.out_file("requests.txt");

    std::size_t at = 0;
    for (int n = 1; n <= 2; ++n) {
        kill_renderer();
        const std::string reload = base_ + "/?recovery=" + std::to_string(n);
        at = expect_log({"loading the page again (recovery " + std::to_string(n) + "): " + reload}, at);
        ASSERT_TRUE(requested("GET /?recovery=" + std::to_string(n) + " HTTP/1.1"));
    }
    const std::string give_up =
        "the page's renderer failed again within two minutes of two recoveries; the window is left as it is "
        "(Reload in the page loads it again)";
    kill_renderer();
    at = expect_log({give_up}, at);

    // The stopped page takes the window; its Reload button loads the page.
    std::optional<Place> button;
    ASSERT_TRUE(test::eventually(30s, [&] { return (button = reload_button(main, scratch)).has_value(); }))
        << "no Reload button on the screen (see " << save_screen("stopped-page-missing.png") << ")";
    save_screen("stopped-page.png");
    before = pages();
    // A loaded display now and then loses a click: it is made again while
    // the page has not been asked for.
    ASSERT_TRUE(test::eventually(60s, [&] {
        test::run_program("/usr/bin/xdotool",
                          {"mousemove", "--sync", std::to_string(button->x), std::to_string(button->y), "click", "1"});
        return test::eventually(10s, [&] { return pages() > before; });
    })) << run_.out_file("requests.txt");
    ASSERT_TRUE(test::eventually(30s, [&] { return !reload_button(main, scratch); }));

    // Within the same two minutes: the user's reload was no recovery, so the
    // next failure gives up again, and F5 on the stopped page loads the page.
    kill_renderer();
    at = expect_log({give_up}, at);
    EXPECT_EQ(run_.log_text().find("(recovery 3)"), std::string::npos);
    ASSERT_TRUE(test::eventually(30s, [&] { return reload_button(main, scratch).has_value(); }))
        << "no Reload button on the screen after the second give-up (see "
        << save_screen("stopped-page-missing-2.png") << ")";
    before = pages();
    ASSERT_TRUE(press_until(main, "F5", [&] { return pages() > before; })) << run_.out_file("requests.txt");
    EXPECT_EQ(run_.out_file("requests.txt").find("recovery=3"), std::string::npos);
    end_orderly();
}

}  // namespace
}  // namespace tavrel
