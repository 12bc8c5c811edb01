// The real shell in a private desktop with a tray host: closing the main
// window with and without the keep-in-tray preference, the tray icon's menu
// and clicks, and a second start while the window is hidden. Positions are
// read from the tray host and, for the menu items, from the accessibility
// bus, which also gives their labels.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "../mainroad/e2e/shell_run.h"
#include "main/loopback_port.h"
#include "platform/process.h"

#ifndef TAVREL_TEST_ARTIFACTS
#error "TAVREL_TEST_ARTIFACTS must name the screenshot folder"
#endif

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::run_program;
using test::ShellRun;
using test::free_port;

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    std::string window;  // the X window, in decimal
    int center_x() const { return x + width / 2; }
    int center_y() const { return y + height / 2; }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string xwininfo(const std::vector<std::string>& args) { return run_program("/usr/bin/xwininfo", args); }

// The tray icons of process `pid` that the tray host (trayer's "panel"
// window) holds, with their places on the screen.
std::vector<Box> tray_icons_of(std::int64_t pid) {
    const std::string icon_windows = run_program("/usr/bin/xdotool", {"search", "--pid", std::to_string(pid)});
    std::vector<Box> icons;
    for (const auto& panel : lines_of(run_program("/usr/bin/xdotool", {"search", "--class", "trayer"}))) {
        // Lines of the tree: 0x800034 "Tavrel": ("tavrel-desktop" "Tavrel")  22x22+0+0  +1897+1
        static const std::regex child(R"(^\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
        for (const auto& line : lines_of(xwininfo({"-tree", "-id", panel}))) {
            std::smatch m;
            if (!std::regex_match(line, m, child)) continue;
            const auto id = std::to_string(std::stoul(m[1].str(), nullptr, 16));
            bool ours = false;
            for (const auto& window : lines_of(icon_windows)) ours = ours || window == id;
            if (!ours) continue;
            icons.push_back({std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3]), id});
        }
    }
    return icons;
}

bool viewable(const std::string& window) {
    return xwininfo({"-id", window}).find("Map State: IsViewable") != std::string::npos;
}

// A visible window of the shell that is neither the main window nor a tray
// icon: an open menu.
bool popup_open(std::int64_t pid, const std::string& main_window) {
    const auto icons = tray_icons_of(pid);
    for (const auto& window :
         lines_of(run_program("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)}))) {
        if (window == main_window || !viewable(window)) continue;
        bool icon = false;
        for (const auto& box : icons) icon = icon || box.window == window;
        if (!icon) return true;
    }
    return false;
}

// Processes whose environment holds `entry`: everything the shell started
// inherits its environment, wherever it was re-parented.
std::vector<std::int64_t> processes_with_environment(const std::string& entry) {
    std::vector<std::int64_t> found;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(process.path() / "environ", std::ios::binary);
        std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (environment.find(std::string("\0") + entry + std::string("\0")) != std::string::npos ||
            environment.starts_with(entry + std::string("\0")))
            found.push_back(std::stoll(name));
    }
    return found;
}

void xdotool(const std::vector<std::string>& args) { run_program("/usr/bin/xdotool", args); }

// gdbus prints what is not ASCII as '?' unless its locale is UTF-8, and a
// fresh machine's environment names no locale at all.
std::string gdbus(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "/usr/bin/gdbus"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/env", all);
}

// The items of the shell's popup menu as the accessibility bus shows them.
struct MenuItemSeen {
    std::string label;
    Box box;
};

class AccessibleMenu {
public:
    explicit AccessibleMenu(std::int64_t pid) : pid_(pid) {}

    std::vector<MenuItemSeen> items() {
        if (!connect()) return {};
        if (menu_.empty()) find_menu();
        std::vector<MenuItemSeen> seen;
        if (menu_.empty()) return seen;
        static const std::regex path(R"('(/org/a11y/atspi/accessible/\d+)')");
        const std::string children = call(menu_, "org.a11y.atspi.Accessible.GetChildren", {});
        for (auto it = std::sregex_iterator(children.begin(), children.end(), path); it != std::sregex_iterator();
             ++it) {
            const std::string item = (*it)[1].str();
            MenuItemSeen entry;
            // ('Abrir o Tavrel',) or (<'Abrir o Tavrel'>,)
            static const std::regex text(R"(<'(.*)'>)");
            std::smatch m;
            const std::string name =
                call(item, "org.freedesktop.DBus.Properties.Get", {"org.a11y.atspi.Accessible", "Name"});
            if (std::regex_search(name, m, text)) entry.label = m[1].str();
            static const std::regex extents(R"(\(\((-?\d+), (-?\d+), (\d+), (\d+)\),\))");
            const std::string box = call(item, "org.a11y.atspi.Component.GetExtents", {"0"});
            if (std::regex_search(box, m, extents))
                entry.box = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), {}};
            seen.push_back(entry);
        }
        return seen;
    }

private:
    bool connect() {
        if (!address_.empty()) return true;
        static const std::regex quoted(R"('([^']*)')");
        std::smatch m;
        const std::string reply = gdbus({"call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                         "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"});
        if (!std::regex_search(reply, m, quoted)) return false;
        const std::string address = m[1].str();
        const std::string names = gdbus({"call", "--address", address, "--dest", "org.freedesktop.DBus",
                                         "--object-path", "/org/freedesktop/DBus", "--method",
                                         "org.freedesktop.DBus.ListNames"});
        static const std::regex unique(R"('(:\d+\.\d+)')");
        for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
            const std::string pid = gdbus({"call", "--address", address, "--dest", "org.freedesktop.DBus",
                                           "--object-path", "/org/freedesktop/DBus", "--method",
                                           "org.freedesktop.DBus.GetConnectionUnixProcessID", (*it)[1].str()});
            if (pid == "(uint32 " + std::to_string(pid_) + ",)\n") {
                address_ = address;
                name_ = (*it)[1].str();
                return true;
            }
        }
        return false;
    }

    // The toolkit leaves popup menus out of the application's tree, so the
    // menu is found among the objects it exports, which it numbers upwards.
    void find_menu() {
        for (unsigned long n = 0x80000000UL; n < 0x80000000UL + 400; ++n) {
            const std::string path = "/org/a11y/atspi/accessible/" + std::to_string(n);
            if (call(path, "org.a11y.atspi.Accessible.GetRoleName", {}) == "('popup menu',)\n") {
                menu_ = path;
                return;
            }
        }
    }

    std::string call(const std::string& path, const std::string& method, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"call", "--address", address_, "--dest", name_, "--object-path", path,
                                        "--method", method};
        all.insert(all.end(), args.begin(), args.end());
        return gdbus(all);
    }

    std::int64_t pid_;
    std::string address_;
    std::string name_;
    std::string menu_;
};

std::vector<std::string> labels_of(const std::vector<MenuItemSeen>& items) {
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(item.label);
    return labels;
}

// `AppHost`: the project's own App Host in place of the fixture, where the
// outcome depends on how it answers rather than on what the fixture records.
template <bool AppHost>
class ShellTrayOn : public ::testing::Test {
protected:
    void start(const std::string& prefs) {
        run_.write_prefs(prefs);
        run_.start(free_port(), {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
        ASSERT_TRUE(run_.wait_for_window(60s)) << run_.stderr_text();
        // Asked again while the search finds not exactly one: it ends early,
        // printing nothing, when a window goes while it looks.
        std::string found;
        ASSERT_TRUE(test::eventually(30s, [&] {
            found = run_program("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(run_.pid()),
                                                     "--name", "^Tavrel$"});
            return lines_of(found).size() == 1;
        })) << found;
        main_ = lines_of(found)[0];
        ASSERT_EQ(run_.host_pids().size(), 1u);
    }

    bool main_shown() { return viewable(main_); }

    // What a failed close leaves to look at: the desktop as the window
    // manager and the tray host see it, and where each of the shell's
    // threads waits.
    std::string desktop_state() {
        std::string threads;
        const auto tasks = std::filesystem::path("/proc") / std::to_string(run_.pid()) / "task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            const auto first_line = [&](const char* name) {
                const std::string text = test::read_file(task.path() / name);
                return text.substr(0, text.find('\n'));
            };
            threads += "  " + task.path().filename().string() + " " + first_line("comm") + " wchan=" +
                       first_line("wchan") + " syscall=" + first_line("syscall") + "\n";
        }
        return "main window " + main_ + ": " + xwininfo({"-id", main_}) +
               "managed windows:\n" + run_program("/usr/bin/wmctrl", {"-l"}) +
               "window manager: " + run_program("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}) +
               "tray hosts: " + run_program("/usr/bin/xdotool", {"search", "--class", "trayer"}) +
               "shell threads:\n" + threads + "shell standard error:\n" + run_.stderr_text() +
               "shell log:\n" + run_.log_text();
    }

    // The window manager's close, as the title bar's close button gives it.
    void close_main() { run_program("/usr/bin/wmctrl", {"-i", "-c", main_}); }

    // Asks again while `done` does not hold: a window that has just appeared
    // may not be managed yet, and the first request then goes nowhere.
    void close_main_until(const std::function<bool()>& done) {
        test::eventually(60s, [&] {
            close_main();
            return test::eventually(1s, done);
        });
    }

    // Asked again while the window shows: a loaded window manager now and
    // then drops the request.
    void minimize_main() {
        ASSERT_TRUE(test::eventually(60s, [&] {
            xdotool({"windowminimize", main_});
            return test::eventually(5s, [&] { return !main_shown(); });
        })) << "the window stays";
    }

    void close_to_tray() {
        close_main_until([&] { return !main_shown(); });
        ASSERT_TRUE(test::eventually(20s, [&] { return !main_shown(); })) << "the window stays\n" << desktop_state();
        ASSERT_TRUE(test::eventually(20s, [&] { return tray_icons_of(run_.pid()).size() == 1; }))
            << "no tray icon\n" << desktop_state();
        EXPECT_TRUE(run_.any_host_alive());
        EXPECT_EQ(run_.wait_exit(0ms), "still running");
    }

    Box icon() {
        const auto icons = tray_icons_of(run_.pid());
        EXPECT_EQ(icons.size(), 1u);
        return icons.empty() ? Box{} : icons[0];
    }

    void click_icon(const std::string& button) {
        const Box box = icon();
        xdotool({"mousemove", "--sync", std::to_string(box.center_x()), std::to_string(box.center_y()), "click",
                 button});
    }

    // Opens the menu with the right button; its items once they can be read.
    // A loaded display now and then loses a click: the button is pressed
    // again while no menu has come.
    std::vector<MenuItemSeen> open_menu() {
        const bool opened = test::eventually(60s, [&] {
            click_icon("3");
            return test::eventually(5s, [&] { return popup_open(run_.pid(), main_); });
        });
        EXPECT_TRUE(opened) << "no menu opened";
        std::vector<MenuItemSeen> items;
        test::eventually(20s, [&] {
            items = menu_.items();
            return items.size() == 2 && !items[1].label.empty();
        });
        return items;
    }

    void close_menu() {
        EXPECT_TRUE(test::eventually(30s, [&] {
            xdotool({"key", "Escape"});
            return test::eventually(5s, [&] { return !popup_open(run_.pid(), main_); });
        })) << "the menu stays open";
    }

    void choose(const MenuItemSeen& item) {
        ASSERT_GT(item.box.width, 0) << item.label;
        xdotool({"mousemove", "--sync", std::to_string(item.box.center_x()), std::to_string(item.box.center_y()),
                 "click", "1"});
    }

    // Chooses the menu's item `index` and waits for `done`; a lost click is
    // made again, on a menu opened again if it has closed.
    void choose_until(std::size_t index, const std::function<bool()>& done) {
        const bool chosen = test::eventually(60s, [&] {
            const auto items = popup_open(run_.pid(), main_) ? menu_.items() : open_menu();
            if (items.size() <= index) return false;
            choose(items[index]);
            return test::eventually(20s, done);
        });
        EXPECT_TRUE(chosen) << "choosing item " << index << " had no effect";
    }

    void screenshot(const std::string& name) {
        std::filesystem::create_directories(TAVREL_TEST_ARTIFACTS);
        run_program("/usr/bin/import", {"-window", "root", std::string(TAVREL_TEST_ARTIFACTS) + "/" + name});
    }

    void quit_from_the_menu() {
        const auto items = open_menu();
        ASSERT_EQ(items.size(), 2u);
        // The App Host is asked to shut down as the exit begins.
        choose_until(1, [&] {
            return run_.out_file("shutdown-done.txt") == "1" || run_.wait_exit(0ms) != "still running";
        });
        EXPECT_EQ(run_.wait_exit(90s), "exit code: 0");
        EXPECT_EQ(run_.out_file("shutdown-done.txt"), "1") << "the App Host was asked to shut down";
        EXPECT_FALSE(run_.any_host_alive());
        EXPECT_TRUE(test::eventually(10s, [&] {
            return processes_with_environment("TAVREL_FIXTURE_OUT=" + run_.out().string()).empty();
        }));
    }

    // What a close that was not carried out leaves to look at.
    std::string state_of_the_desktop() {
        return "window: " + run_program("/usr/bin/xwininfo", {"-id", main_}) +
               "\nmanaged windows: " + run_program("/usr/bin/wmctrl", {"-l", "-p"}) +
               "\nshell's errors: " + run_.stderr_text() + "\nlog: " + run_.log_text();
    }

    ShellRun run_{test::LayoutOptions{.app_host = AppHost}};
    std::string main_;
    AccessibleMenu menu_{0};
};

using ShellTray = ShellTrayOn<false>;
using ShellTrayOnTheAppHost = ShellTrayOn<true>;

TEST_F(ShellTray, TrayOffCloseEndsWithZeroAndStopsTheAppHost) {
    start("\"tray\": false");
    close_main_until([&] { return run_.wait_exit(0ms) != "still running"; });
    EXPECT_EQ(run_.wait_exit(90s), "exit code: 0") << state_of_the_desktop();
    EXPECT_EQ(run_.out_file("shutdown-done.txt"), "1");
    EXPECT_FALSE(run_.any_host_alive());
}

TEST_F(ShellTray, CloseHidesToOneTrayIconThatBringsTheWindowBackAndQuits) {
    start("\"tray\": true, \"language\": \"pt\"");
    menu_ = AccessibleMenu(run_.pid());
    close_to_tray();

    // The right button opens the menu, in the language read at the close.
    auto items = open_menu();
    EXPECT_EQ(labels_of(items), (std::vector<std::string>{"Abrir o Tavrel", "Sair do Tavrel"}));
    close_menu();
    EXPECT_FALSE(main_shown());

    // Pressing the left button does nothing; releasing it brings the window back.
    const Box box = icon();
    xdotool({"mousemove", "--sync", std::to_string(box.center_x()), std::to_string(box.center_y()), "mousedown", "1"});
    EXPECT_FALSE(popup_open(run_.pid(), main_)) << "a left click never opens the menu";
    EXPECT_FALSE(main_shown());
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(test::eventually(20s, [&] { return main_shown(); }));
    EXPECT_FALSE(popup_open(run_.pid(), main_)) << "a left click never opens the menu";

    // Another language now changes nothing: the tray icon is built once.
    run_.write_prefs("\"tray\": true, \"language\": \"de\"");
    close_to_tray();
    items = open_menu();
    EXPECT_EQ(labels_of(items), (std::vector<std::string>{"Abrir o Tavrel", "Sair do Tavrel"}));
    ASSERT_EQ(items.size(), 2u);
    choose_until(0, [&] { return main_shown(); });  // open
    ASSERT_TRUE(test::eventually(20s, [&] { return main_shown(); }));
    EXPECT_EQ(tray_icons_of(run_.pid()).size(), 1u);

    close_to_tray();
    quit_from_the_menu();
}

struct LanguageRow {
    const char* language;
    const char* open;
    const char* quit;
};
void PrintTo(const LanguageRow& row, std::ostream* out) { *out << row.language; }

class ShellTrayLanguage : public ShellTray, public ::testing::WithParamInterface<LanguageRow> {};

TEST_P(ShellTrayLanguage, MenuLabelsFollowTheLanguage) {
    const auto [language, open, quit] = GetParam();
    start(std::string("\"tray\": true, \"language\": \"") + language + "\"");
    menu_ = AccessibleMenu(run_.pid());
    close_to_tray();
    const auto items = open_menu();
    EXPECT_EQ(labels_of(items), (std::vector<std::string>{open, quit}));
    screenshot(std::string("tray-menu-") + language + ".png");
    close_menu();
    quit_from_the_menu();
}

INSTANTIATE_TEST_SUITE_P(Languages, ShellTrayLanguage,
                         ::testing::Values(LanguageRow{"pt", "Abrir o Tavrel", "Sair do Tavrel"},
                                           LanguageRow{"ja", "Tavrel を開く", "Tavrel を終了"},
                                           LanguageRow{"he", "פתיחת Tavrel", "יציאה מ-Tavrel"},
                                           LanguageRow{"xx", "Open Tavrel", "Quit Tavrel"}),
                         [](const auto& info) { return std::string(info.param.language); });

TEST_F(ShellTray, SecondStartWhileHiddenOrMinimisedBringsTheWindowForward) {
    start("\"tray\": true");
    close_to_tray();
    EXPECT_EQ(run_.start_again(60s).text(), "exit code: 0");
    EXPECT_TRUE(test::eventually(20s, [&] { return main_shown(); }));
    EXPECT_EQ(run_.host_pids().size(), 1u) << "the second copy started no App Host";

    minimize_main();
    EXPECT_EQ(run_.start_again(60s).text(), "exit code: 0");
    EXPECT_TRUE(test::eventually(20s, [&] { return main_shown(); }));
    EXPECT_EQ(run_.host_pids().size(), 1u);
    EXPECT_EQ(tray_icons_of(run_.pid()).size(), 1u);

    run_.terminate();
    EXPECT_EQ(run_.wait_exit(90s), "exit code: 0");
    EXPECT_FALSE(run_.any_host_alive());
}

// The keyboard focus, as the display reports it: the focused window or the
// top-level window that holds it.
bool has_focus(const std::string& window) {
    const auto focused = lines_of(run_program("/usr/bin/xdotool", {"getwindowfocus", "-f"}));
    if (focused.empty()) return false;
    if (focused[0] == window) return true;
    for (const auto& line : lines_of(xwininfo({"-children", "-id", window})))
        if (line.find(" 0x") != std::string::npos) {
            std::istringstream in(line);
            std::string id;
            in >> id;
            if (id.rfind("0x", 0) == 0 && std::to_string(std::stoul(id, nullptr, 16)) == focused[0]) return true;
        }
    return false;
}

// A window of another program that takes the focus from the shell's.
class OtherWindow {
public:
    OtherWindow() {
        platform::Command command;
        command.program = "/usr/bin/xmessage";
        command.args = {"-name", "tavrel-other", "-title", "Another program", "-center", "another program"};
        command.stdout_mode = command.stderr_mode = platform::StdioMode::null_device;
        auto child = platform::spawn(command);
        if (!child.ok()) throw std::runtime_error(child.error());
        child_.emplace(std::move(child).value());
        test::eventually(30s, [&] {
            // The program names no process id on its window: found by its title.
            const auto found = lines_of(
                run_program("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Another program$"}));
            if (!found.empty()) window_ = found[0];
            return !window_.empty();
        });
    }
    ~OtherWindow() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
    // Activated until the display gives it the focus.
    bool take_focus() {
        if (window_.empty()) return false;
        return test::eventually(30s, [&] {
            xdotool({"windowactivate", window_});
            return test::eventually(2s, [&] { return has_focus(window_); });
        });
    }

private:
    std::optional<platform::ChildProcess> child_;
    std::string window_;
};

TEST_F(ShellTrayOnTheAppHost, TheWindowBroughtForwardHasTheKeyboardFocus) {
    start("\"tray\": true");
    menu_ = AccessibleMenu(run_.pid());
    OtherWindow other;
    const std::function<void()> away[] = {
        [] {},
        [&] {
            minimize_main();
        },
        [&] { close_to_tray(); },
    };
    const char* names[] = {"shown", "minimised", "hidden in the tray"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(std::string("second start while ") + names[i]);
        ASSERT_TRUE(other.take_focus());
        away[i]();
        EXPECT_EQ(run_.start_again(60s).text(), "exit code: 0");
        EXPECT_TRUE(test::eventually(20s, [&] { return main_shown() && has_focus(main_); }))
            << "focus on " << run_program("/usr/bin/xdotool", {"getwindowfocus", "-f"});
    }

    SCOPED_TRACE("left click on the tray icon");
    ASSERT_TRUE(other.take_focus());
    close_to_tray();
    ASSERT_TRUE(test::eventually(60s, [&] {
        click_icon("1");
        return test::eventually(5s, [&] { return main_shown(); });
    }));
    EXPECT_TRUE(test::eventually(20s, [&] { return has_focus(main_); }))
        << "focus on " << run_program("/usr/bin/xdotool", {"getwindowfocus", "-f"});

    run_.terminate();
    EXPECT_EQ(run_.wait_exit(90s), "exit code: 0");
}

// The notification area's host ends after the icon was made (a panel
// restart): the next close must not hide the window behind an icon nobody
// shows.
TEST_F(ShellTray, ACloseAfterTheNotificationAreaWentAwayEndsTheApplication) {
    start("\"tray\": true");
    close_to_tray();
    EXPECT_EQ(run_.start_again(60s).text(), "exit code: 0");
    ASSERT_TRUE(test::eventually(20s, [&] { return main_shown(); }));

    const auto panels = lines_of(run_program("/usr/bin/xdotool", {"search", "--class", "trayer"}));
    ASSERT_FALSE(panels.empty());
    for (const auto& panel : panels) run_program("/usr/bin/xkill", {"-id", panel});
    ASSERT_TRUE(test::eventually(30s, [] {
        return lines_of(run_program("/usr/bin/xdotool", {"search", "--class", "trayer"})).empty();
    })) << "the tray host is still there";

    screenshot("tray-host-gone.png");
    close_main_until([&] { return run_.wait_exit(0ms) != "still running"; });
    EXPECT_EQ(run_.wait_exit(90s), "exit code: 0") << state_of_the_desktop();
    EXPECT_EQ(run_.out_file("shutdown-done.txt"), "1");
    EXPECT_FALSE(run_.any_host_alive());
}

// Run in a desktop without a tray host.
TEST_F(ShellTray, WithoutANotificationAreaTheCloseEndsTheApplication) {
    start("\"tray\": true");
    const std::string marker = "TAVREL_FIXTURE_OUT=" + run_.out().string();
    ASSERT_GE(processes_with_environment(marker).size(), 2u) << "the shell, its App Host and its web engine";
    close_main_until([&] { return run_.wait_exit(0ms) != "still running"; });
    EXPECT_EQ(run_.wait_exit(90s), "exit code: 0");
    EXPECT_EQ(run_.out_file("shutdown-done.txt"), "1");
    EXPECT_FALSE(run_.any_host_alive());
    EXPECT_TRUE(test::eventually(10s, [&] { return processes_with_environment(marker).empty(); }))
        << "left running: " << processes_with_environment(marker).size();
}

}  // namespace
}  // namespace tavrel
