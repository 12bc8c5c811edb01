/*
 * Pins SemVer::parse, text() and compare_precedence to semantic versioning rules. Valid texts
 * split into major, minor, patch, pre-release and build, and write back unchanged. Malformed texts
 * fail with a message. A fixed list must come out strictly increasing.
 */
#include <gtest/gtest.h>

#include "context/semver.h"

namespace tavrel {
namespace {

TEST(SemVer, ParsesAndWritesBack) {
    const struct {
        const char* text;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    } rows[] = {
        {"0.2.19", 0, 2, 19, "", ""},
        {"1.2.3-beta.1", 1, 2, 3, "beta.1", ""},
        {"1.2.3+build.7", 1, 2, 3, "", "build.7"},
        {"10.20.30-rc.1+sha.5114f85", 10, 20, 30, "rc.1", "sha.5114f85"},
        {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto v = SemVer::parse(row.text);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->major, row.major);
        EXPECT_EQ(v->minor, row.minor);
        EXPECT_EQ(v->patch, row.patch);
        EXPECT_EQ(v->pre, row.pre);
        EXPECT_EQ(v->build, row.build);
        EXPECT_EQ(v->text(), row.text);
    }
}

TEST(SemVer, RefusesMalformedText) {
    // Covers leading zeros in a number and in a numeric pre-release part, empty pre-release, build
    // or identifiers, a character outside the allowed set, surrounding blanks, a major too large
    // for 64 bits, and a sign.
    for (const char* text : {"", "0.2", "0.2.19.1", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                             "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0", "-1.2.3"}) {
        SCOPED_TRACE(text);
        auto v = SemVer::parse(text);
        EXPECT_FALSE(v);
        // error() is read only after a failed parse.
        if (!v) {
            EXPECT_FALSE(v.error().empty());
        }
    }
}

TEST(SemVer, PrecedenceFollowsTheSemanticVersioningOrder) {
    // Each version comes before the next one.
    const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0", "10.0.0"};
    // Each adjacent pair is checked both ways and against itself. Numeric identifiers compare as
    // numbers, so beta.2 comes before beta.11 and 1.2.0 before 1.10.0, and a pre-release comes
    // before its release.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        SCOPED_TRACE(std::string(order[i]) + " < " + order[i + 1]);
        const auto a = SemVer::parse(order[i]), b = SemVer::parse(order[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(compare_precedence(*a, *b), 0);
        EXPECT_GT(compare_precedence(*b, *a), 0);
        EXPECT_EQ(compare_precedence(*a, *a), 0);
    }
    // Build metadata plays no part.
    EXPECT_EQ(compare_precedence(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), 0);
}

}  // namespace
}  // namespace tavrel
