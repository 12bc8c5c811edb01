#pragma once
// The core's test program doubles as the programs of an installed layout:
// copied as node\node.exe or control\python\python.exe it stands in for
// them, and with `--helper=self-test REPORT` it runs the self-test from
// where it lies, as the installed shell would.

#include <filesystem>

namespace core_win32 {

// Ends the process when the program was started in one of these roles.
void run_role_if_asked();

std::filesystem::path self_path();

}  // namespace core_win32
