#pragma once
// The test program doubles as the child processes the tests start:
// `platform_win32_tests --helper=NAME args...` runs one of these instead of tests.

#include <cstdint>
#include <string>

namespace helper {

std::string self_path();
// Ends the process with the helper's exit code, or returns when argv holds
// no helper switch.
void run_if_asked(int argc, wchar_t** argv);

// The name of the event a "job" helper waits for before it ends.
std::wstring go_event_name(std::uint32_t helper_pid);

}  // namespace helper
