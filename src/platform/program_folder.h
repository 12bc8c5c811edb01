#pragma once
// A program written into a folder of a place other users share (the
// temporary folder); check_private_dir (private_dir.h) tells whether the
// folder is this user's alone.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace tavrel::platform {

// Creates the folder, with any missing parents, or leaves the one that
// exists; a new folder is open to this user alone. Errors are the system
// error's text.
Result<void> create_program_folder(const std::filesystem::path& folder);

// Writes the bytes as the program `name` (mode 0755) in the folder, creating
// it or replacing a file of that name at once by a rename, so a copy of the
// old program that still runs is never written over. Errors are the system
// error's text.
Result<void> write_program_file(const std::filesystem::path& folder, std::string_view name,
                                std::span<const std::uint8_t> bytes);

}  // namespace tavrel::platform
