// Closing the main window with and without the keep-in-tray preference, the
// tray icon the close builds, and its menu and icon handlers, against the
// fake application and a real preferences file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/fake_app.h"
#include "main/main_window.h"
#include "main/shell_tray.h"
#include "main/window_events.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Builds attributes for a window that differs only by label. The close handler tells the main
// window from others by this label alone; ACloseOfAnotherWindowIsNeverPrevented relies on that.
WindowAttributes window_named(std::string label) {
    WindowAttributes attributes;
    attributes.label = std::move(label);
    attributes.url = "http://127.0.0.1:1";
    attributes.title = "Tavrel";
    return attributes;
}

// Eight channel bytes, four for each of the two pixels. The tests only compare this buffer to the
// tray icon's copy of it.
RgbaImage two_pixels() { return RgbaImage{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1}; }

// A data folder of the test's own, so the handler reads the file the test wrote.
class TrayHandlers : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX suffix in place, so it needs the string's own writable buffer.
    // Setting the environment variable before the app is built points the close handler at this
    // folder instead of a real data folder.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavrel-tray-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_ = pattern;
        ::setenv("TAVREL_DESKTOP_DATA_DIR", data_.c_str(), 1);
        make_app({});
    }
    // The variable is cleared before the folder is removed, so nothing after this test resolves a
    // path into a deleted folder.
    void TearDown() override {
        ::unsetenv("TAVREL_DESKTOP_DATA_DIR");
        fs::remove_all(data_);
    }

    // Replaces any earlier app, so trays and journal entries from a previous table row cannot
    // carry over. The journal is cleared because building the main window logs entries that no
    // expectation lists. An ASSERT failure here returns only from this helper, not from the
    // calling test.
    void make_app(std::optional<RgbaImage> icon) {
        AppContext context;
        context.default_window_icon = std::move(icon);
        app_ = FakeApp::create(std::move(context));
        ASSERT_TRUE(app_->build_window(window_named("main")));
        app_->journal.clear();
    }

    // Without text, the file is removed, which gives the no-file case. With text, the file is
    // truncated and these exact bytes are written, with no newline translation. The temporary
    // stream is closed at the end of the statement, before any handler reads the file.
    void prefs(const std::optional<std::string>& text) {
        if (!text) {
            fs::remove(data_ / "shell-prefs.json");
            return;
        }
        std::ofstream(data_ / "shell-prefs.json", std::ios::binary | std::ios::trunc) << *text;
    }

    // at() throws if no window is labelled "main", for example in
    // WithoutAMainWindowTheTrayAndTheSecondStartDoNothing.
    FakeWindow& main() { return *app_->windows.at("main"); }

    // Sends the event through the real handler and returns it, because the handler's answer is the
    // close_prevented flag it sets on the event.
    WindowEvent close(WebViewWindow& window) {
        WindowEvent event(WindowEventKind::close_requested);
        handle_window_event(window, event);
        return event;
    }

    // Assumes that tray has a menu, since the pointer is dereferenced unchecked.
    std::vector<std::string> menu_labels(std::size_t tray = 0) {
        std::vector<std::string> labels;
        for (const auto& item : app_->trays.at(tray)->attributes.menu->items) labels.push_back(item.label);
        return labels;
    }

    fs::path data_;
    std::shared_ptr<FakeApp> app_;
};

// app_failing and window_failing name fake operations that fail for that row. The journal is every
// app and window call, in order.
TEST_F(TrayHandlers, CloseOfTheMainWindow) {
    const struct {
        const char* name;
        std::optional<std::string> prefs;
        std::set<std::string> app_failing;
        std::set<std::string> window_failing;
        bool prevented;
        std::size_t trays;
        std::vector<std::string> journal;
    } rows[] = {
        {"no preferences file: the close goes on", std::nullopt, {}, {}, false, 0, {}},
        {"tray off", R"({"tray": false})", {}, {}, false, 0, {}},
        {"tray as the string true counts as off", R"({"tray": "true"})", {}, {}, false, 0, {}},
        {"damaged file", R"({"tray": true,})", {}, {}, false, 0, {}},
        {"tray on: built, then hidden", R"({"tray": true})", {}, {}, true, 1,
         {"build_tray:tavrel-tray", "hide:main"}},
        {"a failed hide is dropped and the window stays", R"({"tray": true})", {}, {"hide"}, true, 1,
         {"build_tray:tavrel-tray", "hide:main"}},
        {"the open item cannot be made: destroyed, never hidden", R"({"tray": true})", {"make_menu_item:open"}, {},
         true, 0, {"destroy:main", "destroyed:main"}},
        {"the quit item cannot be made", R"({"tray": true})", {"make_menu_item:quit"}, {}, true, 0,
         {"destroy:main", "destroyed:main"}},
        {"the menu cannot be made", R"({"tray": true})", {"make_menu"}, {}, true, 0,
         {"destroy:main", "destroyed:main"}},
        {"no notification area", R"({"tray": true})", {"build_tray"}, {}, true, 0,
         {"build_tray:tavrel-tray", "destroy:main", "destroyed:main"}},
        {"a failed destroy is dropped", R"({"tray": true})", {"build_tray"}, {"destroy"}, true, 0,
         {"build_tray:tavrel-tray", "destroy:main"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make_app(two_pixels());
        prefs(row.prefs);
        app_->failing = row.app_failing;
        main().failing = row.window_failing;
        // Held before the close, so the visibility check below reads this window even in rows
        // where the close destroys it.
        auto window = app_->windows.at("main");

        const WindowEvent event = close(*window);
        EXPECT_EQ(event.close_prevented, row.prevented);
        EXPECT_EQ(app_->trays.size(), row.trays);
        EXPECT_EQ(app_->journal, row.journal);
        // Only a built tray followed by a successful hide leaves the window invisible. In "a
        // failed hide is dropped", trays is 1 but "hide" is failing, so the window must stay
        // visible. In "no notification area", trays is 0, so the window stays visible even though
        // destroy was called.
        const bool hidden_for_good = row.trays == 1 && !row.window_failing.count("hide");
        EXPECT_EQ(window->visible, !hidden_for_good);
    }
}

// The first close builds the tray and hides the window. The second close reuses that tray and
// decides by whether the icon is currently in the notification area: if not, the window is
// destroyed rather than hidden where nothing can bring it back.
TEST_F(TrayHandlers, AnIconNoNotificationAreaShowsHidesNothing) {
    const struct {
        const char* name;
        bool shown_at_the_second_close;
        std::vector<std::string> journal;
    } rows[] = {
        {"the notification area's host has ended: the close goes on", false, {"destroy:main", "destroyed:main"}},
        {"a new host shows the icon again: hidden", true, {"hide:main"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make_app(two_pixels());
        prefs(R"({"tray": true})");
        ASSERT_TRUE(close(main()).close_prevented);
        ASSERT_EQ(app_->trays.size(), 1u);
        ASSERT_FALSE(main().visible);
        // The window is shown again so the second close has a visible window to hide or destroy.
        ASSERT_TRUE(main().show());

        // Stands in for the tray host going away or coming back between the two closes.
        app_->trays[0]->in_notification_area = row.shown_at_the_second_close;
        app_->journal.clear();
        auto window = app_->windows.at("main");
        EXPECT_TRUE(close(*window).close_prevented);
        EXPECT_EQ(app_->journal, row.journal);
        EXPECT_EQ(app_->trays.size(), 1u) << "the icon is never built again";
    }
}

// Two closes with a show between them. Both must be prevented, and only the first may build a
// tray. The tray icon is present only when the app has a default window icon, and its bytes are
// that icon's bytes.
TEST_F(TrayHandlers, TheTrayIconIsBuiltOnceWithItsSettings) {
    const struct {
        const char* name;
        std::optional<RgbaImage> icon;
    } rows[] = {{"with the application icon", two_pixels()}, {"without an application icon", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make_app(row.icon);
        prefs(R"({"tray": true, "language": "pt"})");
        EXPECT_TRUE(close(main()).close_prevented);
        ASSERT_TRUE(main().show());
        EXPECT_TRUE(close(main()).close_prevented);
        EXPECT_FALSE(main().visible);

        ASSERT_EQ(app_->trays.size(), 1u) << "a second close builds no second tray icon";
        const TrayAttributes& tray = app_->trays[0]->attributes;
        EXPECT_EQ(tray.id, "tavrel-tray");
        EXPECT_EQ(tray.tooltip, "Tavrel");
        EXPECT_FALSE(tray.menu_on_left_click);
        EXPECT_TRUE(tray.on_menu_event && tray.on_icon_event);
        ASSERT_EQ(tray.icon.has_value(), row.icon.has_value());
        if (row.icon) {
            EXPECT_EQ(tray.icon->rgba, row.icon->rgba);
        }
        ASSERT_TRUE(tray.menu);
        ASSERT_EQ(tray.menu->items.size(), 2u);
        const std::pair<const char*, const char*> expected[] = {{"open", "Abrir o Tavrel"},
                                                                {"quit", "Sair do Tavrel"}};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(tray.menu->items[i].id, expected[i].first);
            EXPECT_EQ(tray.menu->items[i].label, expected[i].second);
            EXPECT_TRUE(tray.menu->items[i].enabled);
            EXPECT_FALSE(tray.menu->items[i].accelerator);
        }
        // Finds the shell's tray by its id among the app's trays.
        auto found = find_shell_tray(*app_);
        ASSERT_TRUE(found);
        EXPECT_EQ((*found)->id(), "tavrel-tray");
    }
}

// Each row builds a fresh app, so every close is a first build. The language must match a table
// key exactly: capitals, a region suffix, an empty value, an unknown code or no language at all
// give the English labels.
TEST_F(TrayHandlers, LabelsFollowTheLanguageReadAtTheFirstBuild) {
    const struct {
        const char* name;
        std::string prefs;
        const char* open;
        const char* quit;
    } rows[] = {
        {"en", R"({"tray":true,"language":"en"})", "Open Tavrel", "Quit Tavrel"},
        {"zh", R"({"tray":true,"language":"zh"})", "打开 Tavrel", "退出 Tavrel"},
        {"ja", R"({"tray":true,"language":"ja"})", "Tavrel を開く", "Tavrel を終了"},
        {"de", R"({"tray":true,"language":"de"})", "Tavrel öffnen", "Tavrel beenden"},
        {"fr", R"({"tray":true,"language":"fr"})", "Ouvrir Tavrel", "Quitter Tavrel"},
        {"es", R"({"tray":true,"language":"es"})", "Abrir Tavrel", "Salir de Tavrel"},
        {"ru", R"({"tray":true,"language":"ru"})", "Открыть Tavrel", "Выйти из Tavrel"},
        {"pt", R"({"tray":true,"language":"pt"})", "Abrir o Tavrel", "Sair do Tavrel"},
        {"ko", R"({"tray":true,"language":"ko"})", "Tavrel 열기", "Tavrel 종료"},
        {"he", R"({"tray":true,"language":"he"})", "פתיחת Tavrel", "יציאה מ-Tavrel"},
        {"no language", R"({"tray":true})", "Open Tavrel", "Quit Tavrel"},
        {"empty", R"({"tray":true,"language":""})", "Open Tavrel", "Quit Tavrel"},
        {"capitals", R"({"tray":true,"language":"PT"})", "Open Tavrel", "Quit Tavrel"},
        {"a region part", R"({"tray":true,"language":"pt-BR"})", "Open Tavrel", "Quit Tavrel"},
        {"unknown", R"({"tray":true,"language":"xx"})", "Open Tavrel", "Quit Tavrel"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make_app(std::nullopt);
        prefs(row.prefs);
        close(main());
        ASSERT_EQ(app_->trays.size(), 1u);
        EXPECT_EQ(menu_labels(), (std::vector<std::string>{row.open, row.quit}));
    }
    // The Hebrew quit label joins its last word with an ASCII hyphen-minus.
    EXPECT_EQ(tray_menu_labels("he").quit, "\xd7\x99\xd7\xa6\xd7\x99\xd7\x90\xd7\x94 \xd7\x9e-Tavrel");
}

// The language is read only at the first build. Switching the file to "de" afterwards changes
// neither the tray count nor the Hebrew labels.
TEST_F(TrayHandlers, AfterTheFirstBuildNothingIsRebuiltOrRelabelled) {
    prefs(R"({"tray": true, "language": "he"})");
    close(main());
    prefs(R"({"tray": true, "language": "de"})");
    ASSERT_TRUE(main().show());
    EXPECT_TRUE(close(main()).close_prevented);
    ASSERT_EQ(app_->trays.size(), 1u);
    EXPECT_EQ(menu_labels(), (std::vector<std::string>{"פתיחת Tavrel", "יציאה מ-Tavrel"}));

    // Turned off later: the close goes on and the tray icon stays as it was.
    prefs(R"({"tray": false, "language": "de"})");
    // With the tray turned off, the close is not prevented and the journal stays empty. So the
    // existing tray is neither destroyed nor rebuilt, and the window gets no call.
    ASSERT_TRUE(main().show());
    app_->journal.clear();
    EXPECT_FALSE(close(main()).close_prevented);
    EXPECT_TRUE(app_->journal.empty());
    EXPECT_EQ(app_->trays.size(), 1u);
}

// Labels are compared whole and case-sensitively, with no trimming or prefix match. "Main", "main
// " and "mai" count as other windows, so no tray is built and nothing is journalled.
TEST_F(TrayHandlers, ACloseOfAnotherWindowIsNeverPrevented) {
    prefs(R"({"tray": true})");
    for (const char* label : {"settings", "Main", "main ", "mai"}) {
        SCOPED_TRACE(label);
        auto other = app_->build_window(window_named(label));
        ASSERT_TRUE(other);
        app_->journal.clear();
        EXPECT_FALSE(close(**other).close_prevented);
        EXPECT_TRUE(app_->trays.empty());
        EXPECT_TRUE(app_->journal.empty());
    }
}

// Ids are compared whole, byte for byte. The five-byte id "quit" plus NUL does not match "quit".
// "open" unminimizes, shows and focuses the main window, in that order. "quit" exits with code 0.
TEST_F(TrayHandlers, MenuItemsComparedWhole) {
    const struct {
        const char* name;
        std::string id;
        std::vector<std::string> journal;
    } rows[] = {
        {"open", "open", {"unminimize:main", "show:main", "set_focus:main"}},
        {"quit", "quit", {"exit:0"}},
        {"open in capitals", "OPEN", {}},
        {"a longer id", "open ", {}},
        {"a shorter id", "qui", {}},
        {"an id with a zero byte", std::string("quit\0", 5), {}},
        {"empty", "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        app_->journal.clear();
        handle_tray_menu_event(*app_, MenuEvent{row.id});
        EXPECT_EQ(app_->journal, row.journal);
    }
}

// Only a left-button click in the up state brings the window forward. Double clicks and pointer
// movement do nothing.
TEST_F(TrayHandlers, OnlyReleasingTheLeftButtonBringsTheWindowForward) {
    prefs(R"({"tray": true})");
    close(main());
    ASSERT_EQ(app_->trays.size(), 1u);
    auto& tray = *app_->trays[0];
    using Kind = TrayIconEvent::Kind;
    const struct {
        const char* name;
        Kind kind;
        MouseButton button;
        MouseButtonState state;
        bool shows;
    } rows[] = {
        {"left released", Kind::click, MouseButton::left, MouseButtonState::up, true},
        {"left pressed", Kind::click, MouseButton::left, MouseButtonState::down, false},
        {"right released", Kind::click, MouseButton::right, MouseButtonState::up, false},
        {"middle released", Kind::click, MouseButton::middle, MouseButtonState::up, false},
        {"double click", Kind::double_click, MouseButton::left, MouseButtonState::up, false},
        {"pointer enters", Kind::enter, MouseButton::left, MouseButtonState::up, false},
        {"pointer moves", Kind::move, MouseButton::left, MouseButtonState::up, false},
        {"pointer leaves", Kind::leave, MouseButton::left, MouseButtonState::up, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset each row, so a row that showed the window cannot make the next row pass.
        main().visible = false;
        main().minimized = true;
        app_->journal.clear();
        TrayIconEvent event;
        event.kind = row.kind;
        event.button = row.button;
        event.button_state = row.state;
        event.id = "tavrel-tray";
        // Calls the handler the close stored in the tray's attributes, not the free function, so
        // the wiring is tested too.
        tray.attributes.on_icon_event(tray, event);
        EXPECT_EQ(main().visible, row.shows);
        EXPECT_EQ(main().minimized, !row.shows);
        const std::vector<std::string> forward{"unminimize:main", "show:main", "set_focus:main"};
        EXPECT_EQ(app_->journal, row.shows ? forward : std::vector<std::string>{});
    }
}

// The app is rebuilt without the main window, and the tray is built directly. An open item, a
// default-constructed icon event and a second start must then all journal nothing.
TEST_F(TrayHandlers, WithoutAMainWindowTheTrayAndTheSecondStartDoNothing) {
    app_ = FakeApp::create();
    prefs(R"({"tray": true})");
    TrayAttributes attributes;
    attributes.id = "tavrel-tray";
    ASSERT_TRUE(app_->build_tray(attributes));
    app_->journal.clear();
    handle_tray_menu_event(*app_, MenuEvent{"open"});
    TrayIconEvent click;
    handle_tray_icon_event(*app_->trays[0], click);
    on_second_instance(*app_, SecondInstance{{"tavrel-desktop"}, "/"});
    EXPECT_TRUE(app_->journal.empty());
}

}  // namespace
}  // namespace tavrel
