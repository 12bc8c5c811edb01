#pragma once
// Facts about the shell's own process.

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::platform {

std::int64_t current_process_id();

// The process's arguments, the program path first, as the system keeps
// them. On POSIX an argument's bytes are kept as they are, so a path that
// is not valid UTF-8 still names its file.
std::vector<std::string> command_line_arguments();

}  // namespace tavrel::platform
