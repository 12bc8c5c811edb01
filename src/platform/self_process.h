#pragma once
// The running program itself: its executable, its arguments, the user it runs
// as, and a fresh start of it in place of the running process.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavrel::platform {

// The executable's path as it was when first asked (ask at start).
Result<std::filesystem::path> own_executable();
// The arguments the process was started with, its program name first.
Result<std::vector<std::string>> own_arguments();
// A stable text naming the user the process runs as (the user id on POSIX).
std::string own_user_key();
// True when the process runs with the system's full rights (root).
bool runs_as_root();

// The program's own ends never run exit handlers (exit_process, fail_fast);
// `hook` runs when some library ends the process through the C library's
// exit instead, with the code it gave (-1 on Windows, whose C library does
// not tell its exit handlers the code). The latest hook set wins, and runs
// ahead of every exit handler registered before it was set; nullptr sets none.
void on_foreign_exit(void (*hook)(int code));

// Replaces the running process with `executable` started with `args` (the
// program name first). Returns only on failure.
Error replace_process(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace tavrel::platform
