/*
 * Tests the updater's release feed reader, its Content-Length parser and its transport rule. The
 * feed tests pass JSON text and a platform name. They check either the fields taken from that
 * platform's entry or that the error message contains a given phrase. Entries of other platforms
 * and unknown keys such as pub_date are passed over.
 */
#include <gtest/gtest.h>

#include "framework/updater/download.h"
#include "framework/updater/feed.h"

namespace tavrel {
namespace {

TEST(ReleaseFeed, ReadsTheEntryOfThisPlatform) {
    const auto text = R"({"version":"1.2.3","notes":"Faster start","pub_date":"ignored",
        "platforms":{"other-cpu":{"url":"https://x/other","signature":"s0"},
                     "linux-x86_64":{"url":"https://x/installer","signature":"s1"}}})";
    // The entry is chosen by the platform name given; the other-cpu entry comes first in the text
    // and must not be taken.
    auto entry = parse_release_feed(text, "linux-x86_64");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->version, "1.2.3");
    EXPECT_EQ(entry->notes, "Faster start");
    EXPECT_EQ(entry->url, "https://x/installer");
    EXPECT_EQ(entry->signature, "s1");
}

TEST(ReleaseFeed, NotesAreOptional) {
    for (const char* text : {R"({"version":"1.0.0","platforms":{"p":{"url":"u","signature":"s"}}})",
                             R"({"version":"1.0.0","notes":null,"platforms":{"p":{"url":"u","signature":"s"}}})"}) {
        auto entry = parse_release_feed(text, "p");
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_FALSE(entry->notes.has_value());
    }
}

// Each row only needs its phrase to appear in the error, so the message may carry more around it;
// the long version row is 200 digits, past the length the reader accepts.
TEST(ReleaseFeed, RefusesFeedsOfTheWrongForm) {
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } rows[] = {
        {"not json", "<html>", "is not a JSON object"},
        {"array", "[]", "is not a JSON object"},
        {"no version", R"({"platforms":{"p":{"url":"u","signature":"s"}}})", "names no version"},
        {"number version", R"({"version":1,"platforms":{"p":{"url":"u","signature":"s"}}})", "names no version"},
        {"empty version", R"({"version":"","platforms":{"p":{"url":"u","signature":"s"}}})", "empty or too long"},
        {"long version", R"({"version":")" + std::string(200, '1') + R"(","platforms":{}})", "empty or too long"},
        {"notes not text", R"({"version":"1.0.0","notes":5,"platforms":{"p":{"url":"u","signature":"s"}}})",
         "notes are not text"},
        {"no platforms", R"({"version":"1.0.0"})", "lists no platforms"},
        {"other platform only", R"({"version":"1.0.0","platforms":{"q":{"url":"u","signature":"s"}}})",
         "has no installer for this platform (p)"},
        {"entry not object", R"({"version":"1.0.0","platforms":{"p":"u"}})", "is not an object"},
        {"no url", R"({"version":"1.0.0","platforms":{"p":{"signature":"s"}}})", "names no installer URL"},
        {"no signature", R"({"version":"1.0.0","platforms":{"p":{"url":"u"}}})", "names no installer signature"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto entry = parse_release_feed(row.text, "p");
        ASSERT_FALSE(entry);
        EXPECT_NE(entry.error().find(row.error), std::string::npos) << entry.error();
    }
}

TEST(ReleaseFeed, ThisBuildHasAPlatformName) {
    const auto name = release_platform_name();
    // Only a dash is required, as in the linux-x86_64 form the first test uses.
    EXPECT_NE(name.find('-'), std::string_view::npos) << name;
}

TEST(ContentLength, OnlyPlainDecimalsThatFit) {
    EXPECT_EQ(parse_content_length("0"), 0u);
    // 18446744073709551615 is the largest 64-bit unsigned value; one more, in the bad list below,
    // must be refused rather than wrap.
    EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
    // Signs, leading or inner spaces, hex prefixes, trailing letters and the empty string are all
    // refused.
    for (const char* bad : {"", "-1", "+5", "1 2", "0x10", "18446744073709551616", "12a", " 5"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_content_length(bad).has_value());
    }
}

TEST(Transport, HttpsOnlyUnlessInsecureIsAllowed) {
    EXPECT_TRUE(transport_allowed("https://example.test/feed.json", false));
    // The scheme is matched without regard to case; plain http passes only when insecure transport
    // is allowed, and other schemes such as ftp and file never do.
    EXPECT_TRUE(transport_allowed("HTTPS://example.test/feed.json", false));
    EXPECT_FALSE(transport_allowed("http://127.0.0.1:8080/feed.json", false));
    EXPECT_TRUE(transport_allowed("http://127.0.0.1:8080/feed.json", true));
    EXPECT_FALSE(transport_allowed("ftp://example.test/feed.json", true));
    EXPECT_FALSE(transport_allowed("file:///etc/passwd", true));
}

}  // namespace
}  // namespace tavrel
