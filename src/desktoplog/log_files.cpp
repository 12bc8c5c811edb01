/*
 * Names log files by time and keeps the logs folder down to ten matching files. format_filetime
 * turns a file time into a UTC stamp. prune_logs lists the folder, keeps the names log_file_filter
 * accepts, sorts them and deletes from the lowest name on.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include "desktoplog/log.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/utf8.h"

namespace tavrel {

std::string format_filetime(platform::FileTime time) {
    std::uint64_t secs = 0;
    // The division shows a file time counts 10^7 ticks a second from kUnixEpochFileTime; earlier
    // times become 0 seconds.
    if (time >= platform::kUnixEpochFileTime) secs = (time - platform::kUnixEpochFileTime) / 10'000'000;
    const std::uint64_t days = secs / 86400;
    const std::uint64_t rem = secs % 86400;

    // Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras.
    const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld-%02llu%02llu%02llu", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem / 60 % 60),
                  static_cast<unsigned long long>(rem % 60));
    return buf;
}

bool log_file_filter(std::string_view name, std::string_view prefix, bool skip_crash_files) {
    // Names that are not valid UTF-8 are never counted or deleted.
    if (!platform::is_valid_utf8(name)) return false;
    if (!name.starts_with(prefix) || !name.ends_with(".log")) return false;
    if (skip_crash_files && name.starts_with("desktop-crash-")) return false;
    return true;
}

void prune_logs(const std::filesystem::path& folder, std::string_view prefix, bool skip_crash_files) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // An unreadable folder is left alone; an error partway through the listing stops it, and
    // pruning uses the names read so far.
    if (ec) return;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = platform::path_to_utf8(it->path().filename());
        if (log_file_filter(name, prefix, skip_crash_files)) names.push_back(std::move(name));
    }
    if (names.size() <= 10) return;
    // std::string compares as unsigned bytes: the UTF-8 byte order.
    std::sort(names.begin(), names.end());
    std::size_t excess = names.size() - 10;
    // With 13 names and the second one in use, the first, third and fourth go. When too many are
    // in use, the loop runs out of names and more than ten remain.
    for (std::size_t i = 0; i < names.size() && excess > 0; ++i) {
        // A log that a running copy still writes stays, and the next oldest
        // goes in its place. A failed deletion (a folder, for one) still
        // counts as done.
        if (platform::delete_unused_file(folder / platform::path_from_utf8(names[i])) ==
            platform::DeleteOutcome::in_use)
            continue;
        --excess;
    }
}

}  // namespace tavrel
