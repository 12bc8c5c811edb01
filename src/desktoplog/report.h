#pragma once
// The one road of every start failure and crash: a log line, a crash file and
// at most one error message box per process.

#include <source_location>
#include <string>
#include <string_view>

namespace tavrel {

void report_start_failure(std::string_view failure_text);

// Reports the failure and ends the process with exit code 1.
[[noreturn]] void fail_start(std::string_view failure_text);

std::string failure_meaning(std::string_view failure_text);

// An explicit panic: the chained crash hook reports it, then the process ends
// at once without unwinding.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace tavrel
