// The program's run, window and second-start handlers against the fake
// application, with a real child process standing in for the App Host.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "support/fake_app.h"
#include "main/host_records.h"
#include "main/main_window.h"
#include "main/run_events.h"
#include "main/window_events.h"
#include "platform/process.h"

namespace tavrel {
namespace {

// The URL is never loaded by the fake application; it is there only to fill the attributes a
// window needs.
WindowAttributes window_named(std::string label) {
    WindowAttributes attributes;
    attributes.label = std::move(label);
    attributes.url = "http://127.0.0.1:1";
    attributes.title = "Tavrel";
    return attributes;
}

// Each test gets its own temporary data folder and a fake application holding the host, port and
// shutdown records that the handlers read.
class ShellHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty data folder: no preferences, so a close of the main window goes on.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-handlers-test.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place in the string's own buffer, so pattern then names
        // the created folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_ = pattern;
        ::setenv("TAVREL_DESKTOP_DATA_DIR", data_.c_str(), 1);
        app_ = FakeApp::create();
        app_->state().manage<HostProcess>();
        app_->state().manage<HostPort>();
        app_->state().manage<ShutdownToken>();
    }

    // A long sleeper in HostProcess; without a port it is killed at once.
    std::int64_t start_host() {
        platform::Command command;
        command.program = "/bin/sleep";
        command.args = {"60"};
        command.stdin_mode = platform::StdioMode::null_device;
        auto child = platform::spawn(command);
        EXPECT_TRUE(child.ok()) << child.error();
        const auto pid = child->pid();
        // A child already held would be dropped without being stopped and
        // outlive the test holding its output open.
        kill_stored_host();
        // The record is guarded by its own lock, the same one the handlers are expected to take
        // when they stop the host.
        auto& record = *app_->state().try_get<HostProcess>();
        std::lock_guard guard(record.lock);
        record.child.emplace(std::move(child.value()));
        return pid;
    }

    bool host_stored() {
        auto& record = *app_->state().try_get<HostProcess>();
        std::lock_guard guard(record.lock);
        return record.child.has_value();
    }

    // Kills the stored child and waits for it before dropping it, so no sleeper is left running
    // after a test or a row.
    void kill_stored_host() {
        auto& record = *app_->state().try_get<HostProcess>();
        std::lock_guard guard(record.lock);
        if (record.child) {
            (void)record.child->kill();
            (void)record.child->wait();
            record.child.reset();
        }
    }

    void TearDown() override { kill_stored_host(); }
    // Runs after TearDown, so the host is already gone when the variable is cleared and the folder
    // removed.
    ~ShellHandlers() override {
        ::unsetenv("TAVREL_DESKTOP_DATA_DIR");
        if (!data_.empty()) std::filesystem::remove_all(data_);
    }

    std::shared_ptr<FakeApp> app_;
    std::filesystem::path data_;
};

// Only the two exit kinds stop the stored host. No kind may prevent the exit.
TEST_F(ShellHandlers, RunEventsStopTheAppHostOnlyWhenTheApplicationEnds) {
    const struct {
        const char* name;
        RunEventKind kind;
        std::optional<int> code;
        bool stops;
    } rows[] = {
        {"exit requested with a code", RunEventKind::exit_requested, 0, true},
        {"exit requested by the last window", RunEventKind::exit_requested, std::nullopt, true},
        {"exit", RunEventKind::exit, 0, true},
        {"ready", RunEventKind::ready, std::nullopt, false},
        {"resumed", RunEventKind::resumed, std::nullopt, false},
        {"main events cleared", RunEventKind::main_events_cleared, std::nullopt, false},
        {"window event", RunEventKind::window_event, std::nullopt, false},
        {"menu event", RunEventKind::menu_event, std::nullopt, false},
        {"tray event", RunEventKind::tray_icon_event, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start_host();
        RunEvent event(row.kind);
        event.code = row.code;
        handle_run_event(*app_, event);
        EXPECT_EQ(host_stored(), !row.stops);
        EXPECT_FALSE(event.exit_prevented);
        // Called between rows so that a host left by a non-stopping kind is killed before the next
        // row starts a new one.
        TearDown();
    }
}

// The exit after an exit request finds no host and must return without touching anything.
TEST_F(ShellHandlers, ExitRequestedThenExitStopsOnceAndLaterCallsReturnAtOnce) {
    start_host();
    RunEvent requested(RunEventKind::exit_requested);
    requested.code = 0;
    handle_run_event(*app_, requested);
    EXPECT_FALSE(host_stored());
    RunEvent exit(RunEventKind::exit);
    exit.code = 0;
    handle_run_event(*app_, exit);
    EXPECT_FALSE(host_stored());
}

// With no preferences in the data folder, a close request of the main window goes through and
// leaves the host running. Destroying any window, main or not, stops it.
TEST_F(ShellHandlers, DestroyedWindowStopsTheAppHostAndACloseGoesOn) {
    auto window = app_->build_window(window_named("main"));
    ASSERT_TRUE(window);
    start_host();

    WindowEvent close(WindowEventKind::close_requested);
    handle_window_event(**window, close);
    EXPECT_FALSE(close.close_prevented);
    EXPECT_TRUE(host_stored());

    for (const char* label : {"other", "main"}) {
        SCOPED_TRACE(label);
        auto any = app_->build_window(window_named(label));
        // "main" was already built above, so build_window fails for it and the existing window is
        // used instead.
        if (!any) any = *app_->get_webview_window(label);
        start_host();
        WindowEvent destroyed(WindowEventKind::destroyed);
        handle_window_event(**any, destroyed);
        EXPECT_FALSE(host_stored());
    }
}

// Before any main window exists, a second start does nothing. After one exists, it asks for
// unminimize, show and focus in that order.
TEST_F(ShellHandlers, SecondStartBringsTheMainWindowForward) {
    on_second_instance(*app_, SecondInstance{{"tavrel-desktop", "x"}, "/"});
    EXPECT_TRUE(app_->journal.empty()) << "nothing happens before the main window exists";

    ASSERT_TRUE(app_->build_window(window_named("main")));
    auto& window = *app_->windows.at("main");
    window.visible = false;
    window.minimized = true;
    // Unminimize is made to fail; show and set_focus must still run.
    window.failing = {"unminimize"};  // a failed step does not stop the next
    app_->journal.clear();
    on_second_instance(*app_, SecondInstance{{"tavrel-desktop"}, "/"});
    EXPECT_EQ(app_->journal, (std::vector<std::string>{"unminimize:main", "show:main", "set_focus:main"}));
    EXPECT_TRUE(window.visible);
}

}  // namespace
}  // namespace tavrel
