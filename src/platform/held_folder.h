#pragma once
// A folder of this user's alone inside a folder that other users share (the
// system temporary folder), opened once and checked as it was opened. A
// folder checked by its name and then used by its name can be swapped for a
// link, or for another user's folder, in between.

#include <filesystem>

#include "platform/result.h"

namespace tavrel::platform {

// Makes the folder `dir` closed to everyone else (its parent must exist),
// or opens what is there without following a link at its name, and checks
// the opened folder: a folder, this user's, and closed to others' writes.
// It stays open for the rest of the process: the path returned reaches it,
// and whatever is made below it, whatever is put at `dir` afterwards.
Result<std::filesystem::path> hold_private_dir(const std::filesystem::path& dir);

}  // namespace tavrel::platform
