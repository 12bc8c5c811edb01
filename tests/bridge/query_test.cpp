/*
 * Table-driven checks of two text helpers used by the shell bridge. The query_param rows require
 * the value of the first pair whose key, taken undecoded, equals the asked key. That value is
 * percent-decoded with plus read as a space, malformed escapes are kept as written, and bytes that
 * are not valid UTF-8 are replaced. A bare key with no equals sign is skipped, and the result is
 * nullopt when no pair matches. The sanitize_notify_text rows require control characters to be
 * dropped, the text cut to a count of characters rather than bytes, and only then trimmed of
 * Unicode white space.
 */
#include <gtest/gtest.h>

#include "shell/notify_text.h"
#include "shell/query_param.h"

namespace tavrel {
namespace {

// '%+F' still decodes to byte 0x0F, but '%-F' stays literal. '%++' keeps its percent and turns
// both pluses into spaces. A percent in front of a non-ASCII byte stays as written, and both '%FF'
// and the cut-short '%C3' become the same three-byte replacement sequence.
TEST(QueryParam, DecodesTheFirstPairOfThatName) {
    struct Case {
        const char* name;
        const char* target;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"escapes and plus", "/shell/notify?title=%41%2b+x&body=%0A", "title", "A+ x"},
        {"escaped line feed", "/shell/notify?title=%41%2b+x&body=%0A", "body", "\n"},
        {"no question mark", "/shell/notify", "title", std::nullopt},
        {"empty query", "/shell/notify?", "title", std::nullopt},
        {"invalid escape stays", "/n?title=%zz", "title", "%zz"},
        {"escape cut short", "/n?title=a%4", "title", "a%4"},
        {"lone percent", "/n?title=%", "title", "%"},
        {"plus-signed escape", "/n?title=%+F", "title", "\x0f"},
        {"minus is no sign", "/n?title=%-F", "title", "%-F"},
        {"two pluses", "/n?title=%++", "title", "%  "},
        {"lower and upper hex", "/n?title=%c3%A9", "title", "\xc3\xa9"},
        {"first pair wins", "/n?title=one&title=two", "title", "one"},
        {"longer key first", "/n?titlex=1&title=y", "title", "y"},
        {"pair without equals is skipped", "/n?title&title=z", "title", "z"},
        {"only a bare pair", "/n?title", "title", std::nullopt},
        {"key is not decoded", "/n?%74itle=a", "title", std::nullopt},
        {"escaped ampersand stays inside", "/n?title=a%26b%3Dc&x=1", "title", "a&b=c"},
        {"empty value", "/n?title=&body=b", "title", ""},
        {"value keeps later equals", "/n?title=a=b", "title", "a=b"},
        {"second question mark is data", "/n?title=a?b", "title", "a?b"},
        {"invalid byte", "/n?body=%FF", "body", "\xef\xbf\xbd"},
        {"half a character", "/n?body=%C3", "body", "\xef\xbf\xbd"},
        {"escape of a non-ASCII pair", "/n?title=%\xc3\xa9", "title", "%\xc3\xa9"},
    };
    // SCOPED_TRACE names the failing row, because every row runs inside this one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query_param(c.target, c.key), c.value);
    }
}

TEST(NotifyText, DropsControlsCutsThenTrims) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string result;
    };
    const std::string c1_control = "\xc2\x85";  // U+0085, a control and white space
    // Trace of 'ab   cd' with max 5: the cut gives 'ab' plus three spaces, and trimming leaves
    // 'ab'. The three leading controls in the limit row are removed before counting, so all of
    // 'abc' fits in 3.
    const Case cases[] = {
        {"plain", "Hello", 120, "Hello"},
        {"line feed removed", "\n", 300, ""},
        {"controls inside removed", "a\tb\x7f" "c" + c1_control + "d", 120, "abcd"},
        {"cut at characters, not bytes", std::string(150, 'x'), 120, std::string(120, 'x')},
        {"multi-byte characters count once", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"trimmed after the cut", "ab   cd", 5, "ab"},
        {"unicode white space trimmed", "\xe3\x80\x80 title \xc2\xa0", 120, "title"},
        {"blanks and controls only", " \x01 \x02 ", 120, ""},
        {"controls do not count against the limit", "\x01\x02\x03" "abc", 3, "abc"},
        {"zero characters", "abc", 0, ""},
        {"invalid bytes become one character each", "a\xff" "b", 120, "a\xef\xbf\xbd" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_notify_text(c.text, c.max), c.result);
    }
}

}  // namespace
}  // namespace tavrel
