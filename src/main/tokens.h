#pragma once
// Random tokens: 64 lower-case hexadecimal digits, made of four parts of 16.
// Each part is SipHash-1-3 of its index and the wall-clock time, keyed with a
// per-thread key pair seeded once from the system's random source; the first
// key word advances by one per part, so parts differ within one clock tick.

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace tavrel {

std::string random_hex_part(std::uint32_t index);
std::string random_token_hex();

namespace token_detail {

struct KeyPair {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// The calling thread's current pair; the first word then advances by one.
KeyPair draw_key_pair();

// Nanoseconds since 1970-01-01 UTC; a time before 1970 gives 0.
unsigned __int128 nanos_since_unix_epoch(platform::FileTime now);

// One part from an explicit key pair and clock reading.
std::string hex_part(std::uint32_t index, KeyPair key, platform::FileTime now);

}  // namespace token_detail
}  // namespace tavrel
