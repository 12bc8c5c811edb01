#pragma once
// The system's precise wall clock in FILETIME units: 100-nanosecond intervals
// since 1601-01-01 00:00:00 UTC, on every platform.

#include <cstdint>

namespace tavrel::platform {

using FileTime = std::uint64_t;

// 1970-01-01 00:00:00 UTC as a FileTime.
inline constexpr FileTime kUnixEpochFileTime = 116444736000000000ULL;

FileTime precise_system_time();

}  // namespace tavrel::platform
