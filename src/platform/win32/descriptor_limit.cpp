/*
 * Has no descriptor limit to raise here; reports the wanted count as granted.
 */
#include "platform/descriptor_limit.h"

namespace tavrel::platform {

std::size_t raise_descriptor_limit(std::size_t wanted) noexcept { return wanted; }

}  // namespace tavrel::platform
