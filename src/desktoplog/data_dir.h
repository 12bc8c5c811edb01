#pragma once
// The per-user data folder of the shell: `shell-prefs.json` and `logs`.

#include <filesystem>

#include "platform/result.h"

namespace tavrel {

// Computed from the environment at every call; touches no file.
std::filesystem::path data_dir();
std::filesystem::path logs_dir();

// Run once at start, before anything in the data folder is read or written.
// The shared temporary folder's `Tavrel` is made closed to others, and one
// there that another user owns or may write to is refused with a failure
// text: its owner could pick the App Host's port through the preferences or
// plant links where the log files go. The folder is opened once and checked
// as opened; the run then reaches it through that opening (held_data_dir),
// so it cannot be swapped for another folder once checked. Other data
// folders are the user's own choice and are not looked at.
Result<void> claim_data_dir();

// Where this run reads and makes its files in the data folder: the path
// that reaches the folder the claim opened, else data_dir() (logs_dir()).
// Texts for people name data_dir() and logs_dir().
std::filesystem::path held_data_dir();
std::filesystem::path held_logs_dir();

}  // namespace tavrel
