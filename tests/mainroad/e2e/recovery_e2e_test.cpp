// The real shell under a private X display with the project's own App Host:
// a killed page renderer is logged and the page is loaded again; once the
// shell has given up, every way back from its stopped page brings the App
// Host's page back.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <regex>
#include <thread>

#include "main/loopback_port.h"
#include "page_probe.h"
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
        // A process that ends while it is read gives an empty text, not an exception.
        const std::string cmdline = test::read_file(entry.path() / "cmdline");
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
    // Starts the shell and waits until its page shows the App Host's page,
    // painted.
    void start() {
        auto port = pick_loopback_port();
        ASSERT_TRUE(port.ok()) << port.error();
        page_ = test::PageProbe::beside(port.value());
        run_.start(port.value(), {page_.env()});
        ASSERT_TRUE(run_.wait_for_window(60s)) << run_.stderr_text();
        base_ = "http://127.0.0.1:" + std::to_string(port.value());
        ASSERT_TRUE(shown(base_ + "/"));
        expect_painted();
    }

    bool shown(const std::string& address) {
        std::string last;
        const bool seen = test::eventually(30s, [&] { return (last = page_.address()) == address; });
        if (!seen) ADD_FAILURE() << "the page never showed " << address << "; it shows " << last;
        return seen;
    }

    // Changes with every load of a page, a reload included.
    std::string load_mark() { return page_.evaluate("String(performance.timeOrigin)").value_or(""); }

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
    std::string main_window() { return run_.window_id("Tavrel", 30s); }

    void expect_painted(const std::string& shot_name = "page-not-painted.png") {
        const std::string window = main_window();
        if (window.empty()) {
            ADD_FAILURE() << "no main window (see " << save_screen(shot_name) << ")";
            return;
        }
        const fs::path scratch = run_.root().parent_path();
        EXPECT_TRUE(test::eventually(30s, [&] { return test::app_page_painted(window, scratch); }))
            << "the page is not painted (see " << save_screen(shot_name) << "); it shows " << page_.address();
    }

    // The whole screen, kept among the test artifacts.
    fs::path save_screen(const std::string& name) {
        const auto shot = fs::path(TAVREL_TEST_ARTIFACTS) / name;
        fs::create_directories(shot.parent_path());
        test::run_program("/usr/bin/import", {"-window", "root", shot.string()});
        return shot;
    }

    void end_orderly() {
        ASSERT_FALSE(run_.host_pids().empty());
        run_.terminate();
        EXPECT_EQ(run_.wait_exit(30s), "exit code: 0");
        EXPECT_FALSE(run_.any_host_alive());
    }

    test::ShellRun run_{{.app_host = true}};
    test::PageProbe page_;
    std::string base_;
};

TEST_F(RecoveryE2E, KilledRendererIsLoggedAndThePageLoadedAgain) {
    start();
    kill_renderer();
    expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " + base_ + "/",
                "loading the page again (recovery 1): " + base_ + "/?recovery=1"});
    shown(base_ + "/?recovery=1");
    // The page loaded after the renderer's loss is painted, not only loaded.
    expect_painted();
    end_orderly();
}

TEST_F(RecoveryE2E, RouteCarriedOnceAndThirdFailureGivesUp) {
    start();
    // The user goes to one of the page's own routes.
    ASSERT_TRUE(page_.evaluate("location.hash = '#/updates'"));
    ASSERT_TRUE(shown(base_ + "/#/updates"));
    kill_renderer();
    auto at = expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " +
                              base_ + "/#/updates",
                          "loading the page again (recovery 1): " + base_ + "/?recovery=1#/updates"});
    ASSERT_TRUE(shown(base_ + "/?recovery=1#/updates"));

    kill_renderer();
    at = expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " + base_ +
                         "/?recovery=1#/updates",
                     "loading the page again (recovery 2): " + base_ + "/?recovery=2"},
                    at);
    ASSERT_TRUE(shown(base_ + "/?recovery=2"));
    expect_painted();

    kill_renderer();
    expect_log({"the page's renderer exited (kind 1, reason terminated, exit code 0x9); it was showing " + base_ +
                    "/?recovery=2",
                "the page's renderer failed again within two minutes of two recoveries; the window is left as it is "
                "(Reload in the page loads it again)",
                // What the window then shows, with where its Reload leads.
                "the window shows the page \"The page stopped\" in place of the App Host's page; its Reload button "
                "loads " + base_ + "/"},
               at);
    end_orderly();
    // A reload is announced in the log before it starts, by the same handler
    // that wrote the give-up line; after the exit nothing more can come.
    EXPECT_EQ(run_.log_text().find("(recovery 3)"), std::string::npos) << run_.log_text();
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

struct Place {
    int x = 0, y = 0;
};

// The middle of the widest area in the product's blue (#2f5bd3) in the
// window, on the screen: the stopped page's Reload button. The logo beside
// the product name is the same blue but square.
std::optional<Place> reload_button(const std::string& window, const fs::path& scratch) {
    if (window.empty()) return std::nullopt;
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

const std::string kGiveUp =
    "the page's renderer failed again within two minutes of two recoveries; the window is left as it is "
    "(Reload in the page loads it again)";

TEST_F(RecoveryE2E, EveryWayBackFromTheStoppedPageBringsTheAppHostsPageBack) {
    start();
    const std::string main = main_window();
    ASSERT_FALSE(main.empty());
    const fs::path scratch = run_.root().parent_path();
    const auto app_page_back = [&] { return page_.address() == base_ + "/"; };
    const auto reloaded_since = [&](const std::string& before) {
        return [this, before] {
            const std::string now = load_mark();
            return !now.empty() && now != before;
        };
    };

    // F5 and Ctrl+R at any time: the page is loaded again, as it is.
    for (const char* keys : {"F5", "ctrl+r"}) {
        SCOPED_TRACE(keys);
        const std::string before = load_mark();
        ASSERT_FALSE(before.empty());
        ASSERT_TRUE(press_until(main, keys, reloaded_since(before)));
        EXPECT_TRUE(shown(base_ + "/"));
        expect_painted();
    }

    // Renderer failures until the shell gives up and shows the stopped page:
    // two recoveries at first, none while both are less than two minutes
    // old, since a way back taken by the user is no recovery. A slow machine
    // may let the two minutes pass; the shell then recovers again first.
    std::size_t at = 0;
    const auto stop_the_page = [&](const std::string& name) {
        for (int failures = 0; failures < 4; ++failures) {
            kill_renderer();
            std::string log;
            std::size_t recovery = std::string::npos, give_up = std::string::npos;
            ASSERT_TRUE(test::eventually(30s, [&] {
                log = run_.log_text();
                recovery = log.find("[shell] loading the page again (recovery ", at);
                give_up = log.find("[shell] " + kGiveUp + "\n", at);
                return recovery != std::string::npos || give_up != std::string::npos;
            })) << log;
            if (give_up != std::string::npos && (recovery == std::string::npos || give_up < recovery)) {
                at = give_up + 1;
                break;
            }
            at = recovery + 1;
            // "... (recovery N): ADDRESS"
            const auto address = log.find("): ", recovery) + 3;
            ASSERT_TRUE(shown(log.substr(address, log.find('\n', address) - address)));
        }
        ASSERT_TRUE(test::eventually(30s, [&] { return reload_button(main, scratch).has_value(); }))
            << "no Reload button on the screen (see " << save_screen("stopped-page-missing-" + name + ".png") << ")";
        save_screen("stopped-page-" + name + ".png");
    };

    struct Way {
        const char* name;
        std::function<bool()> take;
    };
    const std::vector<Way> ways = {
        {"F5BeforeAClick", [&] { return press_until(main, "F5", app_page_back); }},
        {"ReloadButton",
         [&] {
             // A loaded display now and then loses a click: it is made again
             // while the page has not come back.
             return test::eventually(60s, [&] {
                 const auto button = reload_button(main, scratch);
                 if (!button) return app_page_back();
                 test::run_program("/usr/bin/xdotool", {"mousemove", "--sync", std::to_string(button->x),
                                                        std::to_string(button->y), "click", "1"});
                 return test::eventually(10s, app_page_back);
             });
         }},
        {"CtrlRAfterAClick", [&] { return press_until(main, "ctrl+r", app_page_back); }},
        {"F5AfterAClick", [&] { return press_until(main, "F5", app_page_back); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        stop_the_page(way.name);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(way.take()) << "the window shows " << page_.address();
        expect_painted(std::string("not-back-") + way.name + ".png");
        EXPECT_FALSE(reload_button(main, scratch).has_value());
        save_screen(std::string("back-") + way.name + ".png");
        if (std::string_view(way.name) == "ReloadButton") {
            // The page the button brought back loads again with the keys too.
            const std::string before = load_mark();
            ASSERT_TRUE(press_until(main, "F5", reloaded_since(before)));
            expect_painted("not-reloaded-after-the-button.png");
        }
    }
    EXPECT_EQ(run_.log_text().find("(recovery 3)"), std::string::npos);
    end_orderly();
}

}  // namespace
}  // namespace tavrel
