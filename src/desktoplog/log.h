#pragma once
// The desktop log: one file per start second in the data folder's `logs`,
// one "[tag] message\n" entry per call, written unbuffered under one lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tavrel {

class LogFile;  // the lock and the optional open file

// Shared, reference-counted handle of the log file (empty file: writes dropped).
using LogHandle = std::shared_ptr<LogFile>;

struct DesktopLog {
    std::filesystem::path log_path;
    LogHandle file;
    bool show_dialog = false;
    // False once the data folder was refused: nothing may be written there.
    bool data_folder_usable = true;
};

// Appends one entry; never fails, never throws.
void log_line(const LogHandle& handle, std::string_view tag, std::string_view message);

// For a thread that a fatal signal has stopped for good (safe in a signal
// handler): an entry it was writing never finishes, so entries of other
// threads are dropped rather than wait for its lock.
void log_writer_stopped_here() noexcept;

// Opens (appending, created when missing) the log file; a failed open gives a
// handle without a file.
LogHandle open_log_handle(const std::filesystem::path& path);
// Whether the handle has a file that its lines go to.
bool log_file_open(const LogHandle& handle);

// The once-set process-wide record; nullptr before it is set.
const DesktopLog* desktop_log();
// Sets it; only the first call has an effect.
void set_desktop_log(DesktopLog log);

// A new reference to this run's handle, or nothing before desktop_log is set.
std::optional<LogHandle> current_log();

// YYYYMMDD-HHMMSS in UTC; times before 1970 count as 1970-01-01 00:00:00.
std::string format_filetime(platform::FileTime time);

// Deletes the oldest entries whose names pass log_file_filter until ten remain.
void prune_logs(const std::filesystem::path& folder, std::string_view prefix, bool skip_crash_files);
bool log_file_filter(std::string_view name, std::string_view prefix, bool skip_crash_files);

}  // namespace tavrel
