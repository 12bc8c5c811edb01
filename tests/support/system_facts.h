#pragma once
// What this system says or does where the core's tests provoke it, so that a
// test states what every system must do and each system fills in its own.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavrel::test {

// The error number of a connection to a loopback port nobody listens on.
int connection_refused_error();
// The error number of a receive whose time-out has passed.
int receive_timed_out_error();

// A file name that is not valid Unicode here (bytes that are not UTF-8 on
// POSIX, an unpaired surrogate on Windows): "p", the bad part, "q".
std::filesystem::path not_unicode_file_name();

// The variables of this system's own rules for the user's data folder
// (XDG_DATA_HOME and HOME on POSIX, LOCALAPPDATA and USERPROFILE on
// Windows), with values in this system's path syntax.
struct UserDataVariables {
    const char* folder_variable;
    const char* home_variable;
    std::string absolute_folder;      // a folder the first variable may name
    std::string relative_folder;      // one it may not: it is passed over
    std::string home;                 // a value of the second variable
    std::filesystem::path home_data;  // the folder the second one gives
    std::vector<std::string> homes_passed_over;  // values of the second one that count as unset
};
UserDataVariables user_data_variables();

// Makes `link` a symbolic link to the file `target`; false where the system,
// or the user's rights on it, allow none.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Things other than a regular file that can stand at a path here and that a
// reader must not follow into a wait or an endless read.
struct SpecialFile {
    const char* name;
    std::function<bool(const std::filesystem::path&)> make;  // false: not made
};
std::vector<SpecialFile> special_files();
// Lets a reader go that waits on what stands at `path` (a FIFO's writer
// that opens and closes at once).
void release_waiting_reader(const std::filesystem::path& path);

}  // namespace tavrel::test
