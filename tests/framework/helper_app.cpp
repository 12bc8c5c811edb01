// The helper modes of the framework tests: a real application on Qt whose
// behaviour the test steers through its arguments and reads from a journal.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "framework/app_builder.h"
#include "platform/job.h"
#include "platform/process.h"
#include "support/eventually.h"

namespace tavrel {
// Defined elsewhere in the test program; test_context attaches its table only when --assets is
// given, so the main window can then load its page through the asset scheme.
EmbeddedAssetTable framework_test_assets();
}

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

// Each field is set by one command-line flag in parse. The defaults give a plain window under a
// fixed identifier whose journal goes to the current folder.
struct Options {
    std::string id = "ai.tavrel.desktop.test";
    std::string dir = ".";
    bool prevent_first_close = false;
    bool window_ops = false;
    bool tray = false;
    bool restart_once = false;
    std::string restart_when;  // restart once this file exists
    bool job_child = false;    // start a child in the job
    bool leak_fd = false;      // hold a descriptor without close-on-exec
    bool tray_without_image = false;
    bool assets = false;
    bool start_engine = false;
};

// Each argument is matched as an exact flag or as a prefix followed by a value; unknown arguments
// are ignored and a repeated flag keeps its last value. For example "--dir=/tmp/x" gives dir
// "/tmp/x", since substr(6) skips the six characters of "--dir=".
Options parse(const std::vector<std::string>& args) {
    Options o;
    for (const auto& arg : args) {
        if (arg.rfind("--id=", 0) == 0) o.id = arg.substr(5);
        else if (arg.rfind("--dir=", 0) == 0) o.dir = arg.substr(6);
        else if (arg == "--prevent-first-close") o.prevent_first_close = true;
        else if (arg == "--window-ops") o.window_ops = true;
        else if (arg == "--tray") o.tray = true;
        else if (arg == "--restart-once") o.restart_once = true;
        else if (arg.rfind("--restart-when=", 0) == 0) o.restart_when = arg.substr(15);
        else if (arg == "--job-child") o.job_child = true;
        else if (arg == "--leak-fd") o.leak_fd = true;
        else if (arg == "--tray-without-image") o.tray_without_image = true;
        else if (arg == "--assets") o.assets = true;
        else if (arg == "--start-engine") o.start_engine = true;
    }
    return o;
}

// One lock for every journal read and write, shared by the loop thread and the helper threads, so
// a count made in this process never sees a line it is still writing.
std::mutex journal_lock;

// The file is opened, appended to and closed on each call, so the line is on disk before note
// returns. A later image of the program started by a restart appends to the same file.
void note(const Options& o, const std::string& line) {
    std::lock_guard guard(journal_lock);
    std::ofstream journal(o.dir + "/journal.txt", std::ios::app);
    journal << line << "\n";
    journal.close();
    // A lost line must say why in the helper's output, which the test shows.
    if (!journal) std::fprintf(stderr, "journal: could not write \"%s\": %s\n", line.c_str(), std::strerror(errno));
}

std::string read_journal(const Options& o) {
    std::lock_guard guard(journal_lock);
    std::ifstream in(o.dir + "/journal.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts occurrences of the text anywhere in the journal, not whole lines, and searches again from
// one past each hit. Callers add the trailing newline, as in "setup\n", so the match has to end
// where a line ends.
std::size_t journal_count(const Options& o, const std::string& line) {
    std::lock_guard guard(journal_lock);
    std::ifstream in(o.dir + "/journal.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Waits until the journal holds `line` `count` times; the run events are
// written there by the loop thread.
bool wait_for_journal(const Options& o, const std::string& line, std::size_t count) {
    // eventually polls the count until it reaches the target or 60 seconds pass, and its result
    // tells which happened.
    return test::eventually(60s, [&] { return journal_count(o, line) >= count; });
}

// The text goes to a sibling ".tmp" file that is then renamed over the target, so a test polling
// for the file finds either no file or the whole text.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path + ".tmp", std::ios::trunc) << text;
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// The updater settings written here are the ones updater_config reads back in window_operations.
// The icon is 32x32 with every one of its 32*32*4 = 4096 RGBA bytes set to 200, and the tray uses
// it as its image.
AppContext test_context(const Options& o) {
    AppContext context;
    context.config.product_name = "Tavrel";
    context.config.identifier = o.id;
    context.config.plugins["updater"] = nlohmann::json{
        {"endpoints", {"https://updates.invalid/latest.json"}}, {"pubkey", "key"}, {"windows", {{"installMode", "passive"}}}};
    context.package.version = {0, 2, 19, "", ""};
    RgbaImage icon;
    icon.width = icon.height = 32;
    icon.rgba.assign(32 * 32 * 4, 200);
    context.default_window_icon = icon;
    if (o.assets) context.assets = framework_test_assets();
    return context;
}

// Only the three kinds the tests look for have a name. Every other kind returns null, and the run
// callback then writes nothing.
const char* kind_name(RunEventKind kind) {
    switch (kind) {
        case RunEventKind::exit_requested: return "exit_requested";
        case RunEventKind::exit: return "exit";
        case RunEventKind::ready: return "ready";
        default: return nullptr;
    }
}

// Drives the window from a thread other than the event loop's, as the shell
// bridge does, and writes every answer to the journal.
// The windows the window manager shows, counted.
std::string shown_windows() {
    // Counts the lines wmctrl prints. Its errors go to /dev/null, so when it prints nothing wc
    // still prints 0. "unknown" is returned when the pipe cannot be opened or gives nothing to
    // read.
    FILE* list = ::popen("wmctrl -l 2>/dev/null | wc -l", "r");
    if (!list) return "unknown";
    char line[32] = {};
    const bool read = std::fgets(line, sizeof line, list) != nullptr;
    ::pclose(list);
    std::string count = read ? line : "unknown";
    while (!count.empty() && (count.back() == '\n' || count.back() == ' ')) count.pop_back();
    return count;
}

// The asset page reports through its address's fragment; the first address
// that carries one is the page's report. The view is asked on the loop thread,
// and the answer comes back through `reported`.
void read_asset_report(AppHandle app, Options o) {
    // Shared with each posted closure, so a closure that runs on the loop thread after the
    // deadline still has a flag to read and set.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Each pass posts a new closure, which means several can be queued at once. The check of the
    // flag inside the closure makes only the first address with a fragment become the report.
    while (!*reported && std::chrono::steady_clock::now() < deadline) {
        if (auto window = app->get_webview_window("main")) {
            (void)(*window)->with_webview([reported, app, o](NativeWebView& view) {
                const std::string shown = view.url().value_or("");
                const auto hash = shown.find('#');
                if (*reported || hash == std::string::npos) return;
                *reported = true;
                write_file(o.dir + "/assets.txt", shown.substr(hash + 1));
                app->exit(0);
            });
        }
        std::this_thread::sleep_for(50ms);
    }
    if (*reported) return;
    note(o, "assets: no report");
    // Exit code 4 tells the test that no report arrived within the minute.
    app->exit(4);
}

// Runs on its own thread once "ready" is in the journal. Each window call is answered from the
// loop thread, and each answer becomes one "ops:" line in the order made here. The run ends with
// exit code 5.
void window_operations(AppHandle app, Options o) {
    if (!wait_for_journal(o, "ready\n", 1)) return note(o, "ops:never ready");
    auto window = app->get_webview_window("main");
    if (!window) return note(o, "ops:no window");
    auto w = *window;
    auto visible = [&] {
        auto v = w->is_visible();
        return v ? std::string(*v ? "1" : "0") : "error " + v.error();
    };
    note(o, "ops:visible " + visible());
    note(o, std::string("ops:hide ") + (w->hide() ? "ok" : "error"));
    note(o, "ops:visible " + visible());
    note(o, std::string("ops:show ") + (w->show() ? "ok" : "error"));
    note(o, "ops:visible " + visible());
    auto minimized = w->is_minimized();
    note(o, "ops:minimized " + (minimized ? std::string(*minimized ? "1" : "0") : minimized.error()));
    note(o, std::string("ops:attention ") + (w->request_user_attention(AttentionKind::informational) ? "ok" : "error"));
    // A string that is not a URL is passed on purpose, so the journal shows whether navigate
    // reports it as an error.
    note(o, std::string("ops:navigate bad ") + (w->navigate("not a url") ? "ok" : "error"));

    // Set on the loop thread by the failure hook and polled by this thread after the navigation
    // that ends the renderer.
    std::atomic<bool> failed{false};
    auto hooked = w->with_webview([o, &failed](NativeWebView& view) {
        note(o, "ops:webview url " + view.url().value_or("none"));
        auto registered = view.on_process_failed([o, &failed](const WebViewProcessFailure& f) {
            note(o, "ops:failure kind " + std::to_string(f.kind) + " reason " + std::to_string(f.reason.value_or(-1)) +
                        " code " + std::to_string(f.exit_code.value_or(-1)) + " source " + f.source.value_or("none"));
            failed = true;
        });
        note(o, std::string("ops:hook ") + (registered ? "ok" : "error"));
    });
    note(o, std::string("ops:with_webview ") + (hooked ? "ok" : "error"));
    // The hook was posted to the loop before this navigation, so it is in
    // place when the renderer ends.
    note(o, std::string("ops:navigate kill ") + (w->navigate("chrome://kill") ? "ok" : "error"));
    (void)test::eventually(60s, [&] { return failed.load(); });

    if (auto* notifier = app->notifier()) {
        auto shown = notifier->show("Tavrel test", "<b>bold</b> & a notification from the framework test");
        note(o, std::string("ops:notify ") + (shown ? "ok" : "error " + shown.error()));
    }
    // A second window with the existing label "main"; the journal records whether it was built or
    // refused.
    WindowAttributes again;
    again.label = "main";
    again.url = "data:text/html,x";
    auto second = app->build_window(again);
    note(o, std::string("ops:duplicate label ") + (second ? "built" : "refused"));

    // A reload handler that holds its own window, as the shell's does, must
    // not keep that window alive once it is destroyed.
    WindowAttributes holder;
    holder.label = "holder";
    holder.url = "data:text/html,holder";
    // Watches the holder window without owning it. It expires only once every strong reference is
    // gone, including the one held by the reload handler.
    std::weak_ptr<WebViewWindow> destroyed;
    if (auto built = app->build_window(holder)) {
        WindowRef held = *built;
        (void)held->with_webview([held](NativeWebView& view) {
            (void)view.on_reload_requested([held](const std::optional<std::string>&) { (void)held->reload(); });
        });
        destroyed = held;
        (void)held->destroy();
    }
    const bool freed = test::eventually(60s, [&] { return destroyed.expired(); });
    note(o, std::string("ops:destroyed window ") + (freed ? "freed" : "kept"));
    // Writes the configured pubkey, which test_context set, or "none" when no updater settings are
    // in effect.
    note(o, std::string("ops:updater ") + (app->updater_config() ? app->updater_config()->pubkey : "none"));
    app->exit(5);
}

// Side effects that must precede the build come first (the descriptor and the job child). Then an
// app is built whose plugins, setup, window handler and run callback each write journal lines, and
// the app is run.
int helper_app(const std::vector<std::string>& args) {
    const Options o = parse(args);
    if (o.leak_fd) {
        // Whether this image got the leak of the one before it, then its own.
        const std::string journal = read_journal(o);
        // rfind takes the line written by the most recent image. "leaked fd " is ten characters
        // long, so atoi reads the number that follows it.
        if (const auto at = journal.rfind("leaked fd "); at != std::string::npos) {
            const int fd = std::atoi(journal.c_str() + at + 10);
            // F_GETFD gives -1 when that descriptor number is not open in this image.
            note(o, std::string("inherited fd ") + (::fcntl(fd, F_GETFD) != -1 ? "yes" : "no"));
        }
        // Opened without O_CLOEXEC, so the descriptor stays open across an exec into the next
        // image.
        note(o, "leaked fd " + std::to_string(::open("/dev/null", O_RDONLY)));
    }
    // Only an image that finds no "setup" line yet (the first) enters the job and starts the
    // sleeping child.
    if (o.job_child && journal_count(o, "setup\n") == 0) {
        if (!platform::enter_kill_on_close_job()) note(o, "no job");
        auto child = platform::spawn({.program = "sleep", .args = {"1000"}});
        if (child) note(o, "job child " + std::to_string(child->pid()));
        // Static, so the ChildProcess object outlives this block and lasts until the process ends.
        static std::optional<platform::ChildProcess> kept;
        if (child) kept.emplace(std::move(*child));
    }
    AppBuilder builder;
    // The Qt back end linked into this program, not the shell's library.
    builder.backend(build_desktop_app);
    // On a second start, the args and working folder of that start are written as JSON to
    // second.json. The main window, if one exists, is then brought forward.
    builder.plugin(single_instance_plugin([o](App& app, const SecondInstance& second) {
        nlohmann::json record{{"args", second.args}, {"cwd", second.cwd}};
        write_file(o.dir + "/second.json", record.dump());
        if (auto window = app.get_webview_window("main")) {
            (void)(*window)->unminimize();
            (void)(*window)->show();
            (void)(*window)->set_focus();
            // Asked from another thread, the answer comes from the loop thread.
            std::thread([window = *window, o] {
                auto visible = window->is_visible();
                note(o, std::string("second:visible ") + (visible && *visible ? "1" : "0"));
            }).detach();
        }
    }));
    builder.plugin(shell_plugin()).plugin(updater_plugin()).plugin(notification_plugin());
    // Read back after the build and noted as "record first record", or as "record missing" if the
    // state does not hold it.
    builder.manage<std::string>("first record");
    builder.settings({.program_name = "tavrel-framework-test",
                      .web_data_dir = o.dir + "/data/webview",
                      .asset_scheme = "tavrel",
                      .on_restart_failure = [o](const std::string& why) { note(o, "restart failed: " + why); },
                      .on_toolkit_end = [o](const std::string& why) { note(o, "toolkit end: " + why); }});
    builder.setup([o](App& app) -> Result<void> {
        note(o, "setup");
        if (o.start_engine) {
            // The engine starts while the program waits for something else;
            // nothing may show meanwhile. Watched for two seconds.
            app.start_web_engine();
            // Starts at "0" and ends as the last count read: a nonzero count or "unknown" ends the
            // watch early, and otherwise it ends after two seconds.
            std::string shown = "0";
            app.run_while_engine_starts([&shown] {
                const auto until = std::chrono::steady_clock::now() + 2s;
                while (shown == "0" && std::chrono::steady_clock::now() < until) {
                    shown = shown_windows();
                    std::this_thread::sleep_for(100ms);
                }
            });
            note(o, "engine started, windows shown: " + shown);
        }
        auto window = app.build_window({.label = "main",
                                        .url = o.assets ? "tavrel://localhost/index.html"
                                                        : "data:text/html,<h1>Tavrel framework test</h1>",
                                        .title = "Tavrel test " + o.id,
                                        .inner_width = 640,
                                        .inner_height = 400,
                                        .min_inner_width = 300,
                                        .min_inner_height = 200});
        if (!window) return make_error(window.error());
        // The tray is built twice with the same id. The second result and the icon count show
        // whether a duplicate id is refused.
        if (o.tray) {
            TrayAttributes tray;
            tray.id = "test-tray";
            tray.tooltip = "Tavrel";
            if (!o.tray_without_image) tray.icon = app.default_window_icon();
            tray.menu_on_left_click = false;
            tray.menu = Menu{{MenuItem{"open", "Open Tavrel", true, std::nullopt},
                              MenuItem{"quit", "Quit Tavrel", true, std::nullopt}}};
            tray.on_menu_event = [o](App& app, const MenuEvent& event) {
                note(o, "menu " + event.id);
                if (event.id == "quit") app.exit(0);
            };
            tray.on_icon_event = [o](TrayIcon& icon, const TrayIconEvent& event) {
                if (event.kind == TrayIconEvent::Kind::click && event.button == MouseButton::left &&
                    event.button_state == MouseButtonState::up)
                    note(o, "tray click left up " + icon.id());
            };
            auto built = app.build_tray(tray);
            note(o, std::string("tray ") + (built ? "built" : "error " + built.error()));
            auto again = app.build_tray(tray);
            note(o, std::string("tray again ") + (again ? "built" : "refused"));
            note(o, "tray count " + std::to_string(app.tray_icons().size()));
        }
        if (o.window_ops) std::thread(window_operations, app.handle(), o).detach();
        if (o.assets) std::thread(read_asset_report, app.handle(), o).detach();
        // A count of exactly one "setup" means this is the first image, since each image notes
        // "setup" before reaching here. A restarted image sees two and does not restart again.
        if (!o.restart_when.empty() && journal_count(o, "setup\n") == 1) {
            std::thread([app = app.handle(), o] {
                test::eventually(60s, [&] { return std::filesystem::exists(o.restart_when); });
                app->restart();
            }).detach();
        }
        if (o.restart_once && journal_count(o, "setup\n") == 1) {
            // From another thread, as the update install asks for it.
            std::thread([app = app.handle(), o] {
                if (wait_for_journal(o, "ready\n", 1)) app->restart();
            }).detach();
        }
        return {};
    });
    // Shared by the copies of the handler, so close requests are counted across calls.
    auto closes = std::make_shared<int>(0);
    builder.on_window_event([o, closes](WebViewWindow& window, WindowEvent& event) {
        if (event.kind == WindowEventKind::close_requested) {
            ++*closes;
            // With --prevent-first-close only the first request is stopped, and the journal marks
            // it " prevented"; the second request goes through.
            if (o.prevent_first_close && *closes == 1) event.prevent_close();
            note(o, "close_requested " + window.label() + (event.close_prevented ? " prevented" : ""));
        } else if (event.kind == WindowEventKind::destroyed) {
            note(o, "destroyed " + window.label());
        }
    });

    auto built = builder.build(test_context(o));
    if (!built) {
        std::printf("build failed: %s\n", built.error().c_str());
        std::fflush(stdout);
        // Exit code 3, together with the printed reason, is what the no-display test looks for.
        return 3;
    }
    const auto* record = (*built)->app().state().try_get<std::string>();
    note(o, "record " + (record ? *record : std::string("missing")));
    (*built)->run([o](App& app, RunEvent& event) {
        const char* name = kind_name(event.kind);
        if (!name) return;
        note(o, std::string(name) + (event.code ? " " + std::to_string(*event.code) : ""));
        // The ready file is written after the journal line, so a test that sees the file can rely
        // on the journal already holding "ready".
        if (event.kind == RunEventKind::ready) write_file(o.dir + "/ready", "ready");
    });
    return 1;  // run ends the process
}

}  // namespace

// "app" runs the helper application. "shell" replaces this process with /bin/sh running its one
// argument, so 127 is returned only if execl fails. Any other name gets exit code 2.
int run_helper(const std::string& name, const std::vector<std::string>& args) {
    if (name == "app") return helper_app(args);
    if (name == "shell" && args.size() == 1) {
        ::execl("/bin/sh", "sh", "-c", args[0].c_str(), static_cast<char*>(nullptr));
        return 127;
    }
    std::fprintf(stderr, "unknown helper %s\n", name.c_str());
    return 2;
}

}  // namespace tavrel::test
