#include "platform/clock.h"

#include <ctime>

namespace tavrel::platform {

FileTime precise_system_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Signed arithmetic first: a clock set before 1970 gives negative seconds.
    const __int128 ticks = static_cast<__int128>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100 +
                           static_cast<__int128>(kUnixEpochFileTime);
    return ticks < 0 ? 0 : static_cast<FileTime>(ticks);
}

}  // namespace tavrel::platform
