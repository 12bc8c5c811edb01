/*
 * Raises the soft open-file limit toward wanted, within the hard limit, and gives back the limit
 * then in force: 0 when it cannot be read, wanted when unlimited.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace tavrel::platform {

std::size_t raise_descriptor_limit(std::size_t wanted) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // Halving the type's maximum keeps the request below RLIM_INFINITY.
    const rlim_t want = static_cast<rlim_t>(std::min<std::size_t>(wanted, std::numeric_limits<rlim_t>::max() / 2));
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace tavrel::platform
