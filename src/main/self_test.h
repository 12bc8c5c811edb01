#pragma once
// The self-test of an installed copy: its switch, its run and its report.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_output.h"

namespace tavrel {

// One recorded check.
struct SelfTestStep {
    std::string name;
    bool ok = false;
    std::string detail;
};

// The report path a self-test switch asks for, or nothing for a normal run.
// `args` holds the program path first; the first switch wins.
std::optional<std::string> self_test_report_path(const std::vector<std::string>& args);

// Runs the checks on the main thread, stops the App Host it started and
// writes the report; gives the process exit code (0 or 1). Writes nothing to
// the desktop log and opens no window.
int run_self_test(const std::string& report_path);

// The report as the file holds it: sorted keys, two blanks per level, no
// newline after the closing brace.
std::string self_test_report_text(const std::vector<SelfTestStep>& steps, std::string_view error);

// The detail of a child run that the time limit ended: the child ran on, or
// it ended but something it started kept its output open.
std::string unfinished_run_text(const std::filesystem::path& program, const platform::ChildOutput& output,
                                std::chrono::milliseconds limit);

// Writes the report file (a failure goes to standard error), prints the text
// and a newline on standard output, and gives 0 when the report is ok.
int write_self_test_report(const std::string& report_path, const std::vector<SelfTestStep>& steps,
                           std::string_view error);

}  // namespace tavrel
