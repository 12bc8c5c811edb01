#pragma once
// The one road of every start failure and crash: a log line, a crash file and
// at most one error message box per process.

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "desktoplog/panic_hook.h"

namespace tavrel {

void report_start_failure(std::string_view failure_text);

// Reports the failure and ends the process with exit code 1.
[[noreturn]] void fail_start(std::string_view failure_text);

std::string failure_meaning(std::string_view failure_text);

// An explicit panic: the chained crash hook reports it, then the process ends
// at once without unwinding.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// The crash report of a panic; installed behind the earlier hook at start.
void crash_panic_hook(const PanicInfo& info);
// How many reports the calling thread has under way (safe in a signal
// handler): a crash on this thread means they never finish.
int reports_under_way_on_this_thread() noexcept;
// "the app stopped unexpectedly: ", the start of every crash report's text.
std::string_view crash_text_prefix() noexcept;

// The texts of a report, for a failure text and the file it names (the box
// names none when no log file was written).
std::string crash_file_text(std::string_view failure_text, const std::filesystem::path& log_path);
std::string start_failure_box_text(std::string_view failure_text,
                                   const std::optional<std::filesystem::path>& named_file);

}  // namespace tavrel
