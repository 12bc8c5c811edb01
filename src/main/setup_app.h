#pragma once
// The application's setup, in two parts. The first starts the App Host before
// the window back end is loaded, so that the two start side by side; the
// second, the setup hook, runs once on the event-loop thread before the
// ready run event: it waits for the App Host and opens the main window. Every
// failure ends the process in the setup hook, after the application is
// built, so that a start that cannot be built reports that first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/app_start.h"

namespace tavrel {

class StartBound;

// What the first part leaves for the setup hook.
struct EarlySetup {
    bool ran = false;
    // The start's bound on the window toolkit, running from the App Host's
    // start on: the toolkit is built, and the window opened, while it runs.
    std::shared_ptr<StartBound> bound;
    // The start failure it met, held until the setup hook reports it.
    std::optional<std::string> failure;
    std::uint16_t port = 0;
    std::int64_t host_tree = 0;  // ChildProcess::tree_root of the App Host
};

// From the choice of the resource root to the App Host's start and its
// output relays; on the main thread, before the window back end is loaded.
// With TAVREL_DESKTOP_TEST_PANIC set it does nothing: the setup hook then
// panics before anything has happened.
EarlySetup begin_setup(AppStart& start);

void setup_app(App& app, const EarlySetup& early);

// The fatal start path: ends the App Host, lets its relays finish and
// reports the failure; the process ends with exit code 1.
[[noreturn]] void fail_setup(ManagedState& state, std::string_view text);

// The same for a failure met once the first part has run (the build, a
// failure it held): the start's bound stops first, so that it does not cut
// the report short; when it has run out already, its own report is under
// way and this one waits for the process to end.
[[noreturn]] void fail_after_early_setup(ManagedState& state, const EarlySetup& early, std::string_view text);

}  // namespace tavrel
