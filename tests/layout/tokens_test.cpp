/*
 * Tests the token generator. A token is 64 lower-case hex digits made of four 16-digit parts. Each
 * part is a SipHash-1-3 of its index and the clock time in nanoseconds, under a key pair kept per
 * thread. Each draw of that pair increments its first word and leaves the second unchanged, so
 * parts differ even within one clock tick. Readings before 1970 become time zero.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "main/tokens.h"

namespace tavrel {
namespace {

using token_detail::KeyPair;

// Accepts only 0-9 and a-f; an empty string passes, so callers also check the length.
bool is_lower_hex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(Tokens, AreSixtyFourLowerCaseHexDigits) {
    for (int i = 0; i < 100; ++i) {
        const std::string token = random_token_hex();
        ASSERT_EQ(token.size(), 64u) << token;
        ASSERT_TRUE(is_lower_hex(token)) << token;
    }
    // Index 7 still yields exactly 16 digits.
    const std::string part = random_hex_part(7);
    EXPECT_EQ(part.size(), 16u);
    EXPECT_TRUE(is_lower_hex(part));
}

TEST(Tokens, MadeInARowOnOneThreadAllDiffer) {
    std::set<std::string> seen;
    std::set<std::string> parts;
    for (int i = 0; i < 2000; ++i) {
        const std::string token = random_token_hex();
        ASSERT_TRUE(seen.insert(token).second) << "repeated token " << token;
        // Collects the four 16-digit parts of every token; 2000 tokens must give 8000 distinct
        // parts.
        for (int p = 0; p < 4; ++p) parts.insert(token.substr(static_cast<std::size_t>(p) * 16, 16));
    }
    EXPECT_EQ(parts.size(), 4u * 2000u) << "parts repeat, even within one clock tick";
}

// Each thread seeds its own pair: the second words, which draws never
// change, differ between threads (a shared pair would give one second word).
TEST(Tokens, ThreadsHaveTheirOwnKeys) {
    const KeyPair here = token_detail::draw_key_pair();
    KeyPair there, third;
    std::thread([&] { there = token_detail::draw_key_pair(); }).join();
    std::thread([&] { third = token_detail::draw_key_pair(); }).join();
    EXPECT_NE(here.k1, there.k1);
    EXPECT_NE(here.k1, third.k1);
    EXPECT_NE(there.k1, third.k1);
    EXPECT_EQ(token_detail::draw_key_pair().k1, here.k1) << "this thread keeps its own pair";
}

TEST(Tokens, EachDrawAdvancesTheFirstKeyWordByOne) {
    const KeyPair a = token_detail::draw_key_pair();
    const KeyPair b = token_detail::draw_key_pair();
    const KeyPair c = token_detail::draw_key_pair();
    // k0 rises by one per draw on this thread while k1 stays fixed, so successive draws never
    // reuse a key.
    EXPECT_EQ(b.k0, a.k0 + 1);
    EXPECT_EQ(c.k0, a.k0 + 2);
    EXPECT_EQ(a.k1, b.k1);
    EXPECT_EQ(b.k1, c.k1);
}

TEST(Tokens, ClockReadingsBecomeNanosecondsSince1970) {
    constexpr platform::FileTime epoch = platform::kUnixEpochFileTime;
    EXPECT_EQ(token_detail::nanos_since_unix_epoch(0), 0u) << "1601 is before 1970";
    // Readings at or before the epoch clamp to 0; one tick past it gives 100, so one tick is 100
    // ns.
    EXPECT_EQ(token_detail::nanos_since_unix_epoch(epoch - 1), 0u);
    EXPECT_EQ(token_detail::nanos_since_unix_epoch(epoch), 0u);
    EXPECT_EQ(token_detail::nanos_since_unix_epoch(epoch + 1), 100u);
    EXPECT_EQ(token_detail::nanos_since_unix_epoch(134415936001234567ULL), 1797120000123456700ULL);
    // The largest reading still fits: the count is 128 bits wide.
    const unsigned __int128 max = token_detail::nanos_since_unix_epoch(~platform::FileTime{0});
    EXPECT_EQ(max, static_cast<unsigned __int128>(~platform::FileTime{0} - epoch) * 100u);
}

TEST(Tokens, PartIsSipHash13OfIndexAndNanoseconds) {
    // Known answers from an independent SipHash-1-3 over the 20-byte message
    // (index, 4 bytes little-endian; nanoseconds, 16 bytes little-endian).
    const KeyPair key{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    // A fixed key and fixed readings make the output deterministic, so exact hex strings can be
    // compared.
    EXPECT_EQ(token_detail::hex_part(2, key, 134415936001234567ULL), "e695e414373919fe");
    EXPECT_EQ(token_detail::hex_part(0, key, 0), "c3ce1bf74eab8b1e");
}

TEST(Tokens, BeforeNineteenSeventyTheTimeIsZeroAndKeysStillSeparateParts) {
    const KeyPair key{42, 7};
    // 10,000,000 ticks of 100 ns is one second before the epoch.
    const platform::FileTime before_1970 = platform::kUnixEpochFileTime - 10'000'000;
    // That reading clamps to the same zero time as the epoch, so the parts agree; changing k0 or
    // the index still changes the part.
    EXPECT_EQ(token_detail::hex_part(1, key, before_1970), token_detail::hex_part(1, key, platform::kUnixEpochFileTime));
    EXPECT_NE(token_detail::hex_part(1, key, before_1970), token_detail::hex_part(1, {43, 7}, before_1970));
    EXPECT_NE(token_detail::hex_part(0, key, before_1970), token_detail::hex_part(1, key, before_1970));
}

}  // namespace
}  // namespace tavrel
