/*
 * Computes SipHash-C-D over a byte span with a key given as two words, at compile time or run
 * time. absorb builds the four-word State from the key and mixes in each little-endian 8-byte word
 * with C rounds. It ends with one word holding the tail bytes and the length. hash64 and hash128
 * then run D finalization rounds and fold the state into one or two output words.
 */
#pragma once
// SipHash with a chosen number of compression and finalization rounds, in its
// 64-bit and 128-bit output forms. SipHash-1-3 keys the asset table's perfect
// hash and the token generator. Header-only so build-time tools can use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::siphash {

namespace detail {

// Valid only for b from 1 to 63, since b of 0 would shift by 64; every call passes a fixed count
// in that range.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    constexpr void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// Takes n of at most 8; n of 0 reads nothing and gives 0.
constexpr std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

template <int C>
constexpr State absorb(std::uint64_t k0, std::uint64_t k1, bool wide, std::span<const std::uint8_t> in) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // Sets the 128-bit form apart, so the same key and input start from different state in the two
    // forms.
    if (wide) s.v1 ^= 0xee;
    const std::size_t full = in.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < full; i += 8) {
        const std::uint64_t m = load_le(in.data() + i, 8);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= m;
    }
    // The top byte holds the length mod 256 and the low bytes hold the 0 to 7 leftover bytes; for
    // 11 bytes, full is 8 and last is (11 << 56) | bytes 8 to 10.
    const std::uint64_t last =
        (std::uint64_t{in.size() & 0xff} << 56) | load_le(in.data() + full, in.size() - full);
    s.v3 ^= last;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= last;
    return s;
}

}  // namespace detail

template <int C, int D>
constexpr std::uint64_t hash64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in) {
    detail::State s = detail::absorb<C>(k0, k1, false, in);
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The two output words in the order the algorithm produces them.
template <int C, int D>
constexpr std::array<std::uint64_t, 2> hash128(std::uint64_t k0, std::uint64_t k1,
                                               std::span<const std::uint8_t> in) {
    detail::State s = detail::absorb<C>(k0, k1, true, in);
    s.v2 ^= 0xee;
    for (int r = 0; r < D; ++r) s.round();
    const std::uint64_t first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    // The second word comes from D more rounds on the state the first one left, after this change.
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    return {first, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

inline std::uint64_t sip13_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in) {
    return hash64<1, 3>(k0, k1, in);
}
inline std::array<std::uint64_t, 2> sip13_128(std::uint64_t k0, std::uint64_t k1,
                                              std::span<const std::uint8_t> in) {
    return hash128<1, 3>(k0, k1, in);
}

}  // namespace tavrel::siphash
