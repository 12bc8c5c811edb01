#pragma once
// The test binary doubles as the child processes the tests start:
// `platform_tests --helper=NAME args...` runs one of these instead of tests.

#include <string>
#include <vector>

namespace helper {

// The path of this test binary.
std::string self_path();
// Ends the process with the helper's exit code, or returns when argv holds
// no helper switch.
void run_if_asked(int argc, char** argv);

// Waits up to about five seconds for the process to be gone (ended and, if
// it is no child of ours, reaped by its new parent or left as a zombie).
bool wait_gone(long pid);
bool alive(long pid);

}  // namespace helper
