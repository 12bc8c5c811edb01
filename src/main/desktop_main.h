#pragma once
// The program's entry: desktop log, crash hook and job first, then the
// application or the self-test.

#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace tavrel {

struct DesktopStart {
    std::vector<std::string> args;  // the program path first
    std::optional<std::string> self_test_report;
};

// Everything before the hand-over: the command line, the desktop log with
// its two start lines, the chained crash hook and the kill-on-close job.
// Runs once, on the main thread, before any other thread of the program.
// `start_clock` gives the start time that names this run's log file.
DesktopStart prepare_desktop_process(platform::FileTime (*start_clock)() = platform::precise_system_time);

// Prepares the process and hands it to run_app or run_self_test.
[[noreturn]] void desktop_main();

// The line written to standard error when the job cannot be had.
inline constexpr const char* kJobFailureLine =
    "[tavrel] could not put the app in a job object; engines are stopped by the host and their owners instead\n";

}  // namespace tavrel
