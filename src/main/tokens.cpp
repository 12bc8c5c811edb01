/*
 * Each part hashes a 20-byte message, the index followed by the time in nanoseconds, both
 * little-endian. The key comes from thread-local state. random_token_hex joins four parts with
 * indexes 0 to 3, and each part draws its own key.
 */
#include "main/tokens.h"

#include <array>
#include <cstdio>

#include "context/siphash.h"
#include "desktoplog/report.h"
#include "platform/random.h"

namespace tavrel {
namespace token_detail {
namespace {

struct ThreadKeys {
    bool seeded = false;
    KeyPair pair;
};

thread_local ThreadKeys thread_keys;

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

KeyPair draw_key_pair() {
    ThreadKeys& keys = thread_keys;
    // Seeding happens once per thread: 16 random bytes become the two key words, little-endian,
    // and a failing random source ends the process.
    if (!keys.seeded) {
        std::array<std::uint8_t, 16> key_bytes{};
        // Tokens guard the App Host's shutdown and the shell bridge; a token
        // from a guessable key would be worse than no start at all.
        if (auto r = platform::system_random_bytes(key_bytes); !r)
            panic("the system random source failed: " + r.error());
        keys.pair = {load_le64(key_bytes.data()), load_le64(key_bytes.data() + 8)};
        keys.seeded = true;
    }
    const KeyPair current = keys.pair;
    keys.pair.k0 += 1;  // wraps at 2^64
    return current;
}

unsigned __int128 nanos_since_unix_epoch(platform::FileTime now) {
    // The file time counts 100 ns ticks. For example, 12 345 678 ticks past the epoch give 1 s
    // plus 2 345 678 ticks, that is 1 234 567 800 ns.
    if (now < platform::kUnixEpochFileTime) return 0;
    const std::uint64_t ticks = now - platform::kUnixEpochFileTime;
    return static_cast<unsigned __int128>(ticks / 10'000'000) * 1'000'000'000u +
           static_cast<unsigned __int128>(ticks % 10'000'000) * 100u;
}

std::string hex_part(std::uint32_t index, KeyPair key, platform::FileTime now) {
    std::array<std::uint8_t, 20> message{};
    for (int i = 0; i < 4; ++i) message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    const unsigned __int128 nanos = nanos_since_unix_epoch(now);
    for (int i = 0; i < 16; ++i)
        message[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(nanos >> (8 * i));
    const std::uint64_t hash = siphash::sip13_64(key.k0, key.k1, message);
    // The buffer holds 17 bytes: sixteen zero-padded hex digits and the terminating null, so a
    // small hash still gives 16 digits.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace token_detail

std::string random_hex_part(std::uint32_t index) {
    const token_detail::KeyPair key = token_detail::draw_key_pair();
    return token_detail::hex_part(index, key, platform::precise_system_time());
}

std::string random_token_hex() {
    std::string token;
    token.reserve(64);
    for (std::uint32_t i = 0; i < 4; ++i) token += random_hex_part(i);
    return token;
}

}  // namespace tavrel
