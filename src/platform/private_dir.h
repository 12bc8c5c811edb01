#pragma once
// Folders and files that only this user can change, made inside a folder
// that other users share (the system temporary folder).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace tavrel::platform {

// Makes a new folder named `prefix` plus a random suffix inside `parent`,
// owned by this user and closed to everyone else. Never reuses a folder.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

// Succeeds when `dir` is a real folder (not a link) owned by this user that
// no other user can write to.
Result<void> check_private_dir(const std::filesystem::path& dir);

// Makes the folder `dir` (its parent must exist) closed to everyone else;
// when something of that name is there already, checks it as
// check_private_dir does instead.
Result<void> make_or_check_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to a file that must not exist yet (a link in its place is
// refused too) and gives it `mode` (e.g. 0755), whatever the umask.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode);

}  // namespace tavrel::platform
