#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavrel::platform::is_valid_utf8;
using tavrel::platform::utf8_lossy;

const std::string R = "\xEF\xBF\xBD";

struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
};

// Each invalid sequence becomes one U+FFFD for its longest valid prefix.
const Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii", "abc", true, "abc"},
    {"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone_continuation", "a\x80z", false, "a" + R + "z"},
    {"overlong_two_byte", "\xC0\xAF", false, R + R},
    {"overlong_three_byte", "\xE0\x80\xAF", false, R + R + R},
    {"surrogate", "\xED\xA0\x80", false, R + R + R},
    {"above_max", "\xF4\x90\x80\x80", false, R + R + R + R},
    {"truncated_at_end", "ok\xE2\x82", false, "ok" + R},
    {"truncated_then_ascii", "\xF0\x9F\x98z", false, R + "z"},
    {"invalid_lead", "\xFF\xFE", false, R + R},
    {"max_code_point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
};

TEST(Utf8, ValidityAndLossyText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    }
}

}  // namespace

#include "platform/path_text.h"

// On POSIX a path is its bytes: text becomes a path and back unchanged,
// bytes that are not UTF-8 included.
TEST(PathText, BytesStayAsTheyAre) {
    for (const std::string text : {"/home/Jos\xC3\xA9/.local", "/p\xFF/x.log", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tavrel::platform::path_from_utf8(text).native(), text);
        EXPECT_EQ(tavrel::platform::path_to_utf8(std::filesystem::path(text)), text);
    }
}
