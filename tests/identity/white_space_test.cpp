/*
 * Table test for trim_white_space, which removes white space only at the ends of a string. The
 * cases cover empty and all-blank input and inner blanks that are kept. They also cover multi-byte
 * white space removed at either end, a multi-byte letter and a zero-width character that stay, and
 * an invalid byte kept while the blank after it goes.
 */
#include "identity/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    } const cases[] = {
        {"empty", "", ""},
        {"only_blanks", " \t\r\n", ""},
        {"ascii_around", " 1 ", "1"},
        {"inner_kept", "\ta b\n", "a b"},
        {"no_break_space", "\xC2\xA0" "1" "\xC2\xA0", "1"},
        {"ideographic_space_end", "x\xE3\x80\x80", "x"},
        {"non_space_multibyte_end", " \xC3\xA9", "\xC3\xA9"},
        {"zero_width_space_is_not_white_space", "1\xE2\x80\x8B", "1\xE2\x80\x8B"},
        {"invalid_byte_kept", "\xFF ", "\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tavrel::trim_white_space(c.text), c.trimmed);
    }
}

}  // namespace
