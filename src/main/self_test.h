#pragma once
// The self-test of an installed copy: its switch and its run.

#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// The report path a self-test switch asks for, or nothing for a normal run.
// `args` holds the program path first; the first switch wins.
std::optional<std::string> self_test_report_path(const std::vector<std::string>& args);

// Runs the self-test and gives the process exit code.
int run_self_test(const std::string& report_path);

}  // namespace tavrel
