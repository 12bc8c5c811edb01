#include <gtest/gtest.h>

#include "desktoplog/prefs.h"

using tavrel::parse_shell_prefs;

namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::string language;
    std::uint16_t port;
    bool tray;
};

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

TEST(ShellPrefs, EachKeyIsJudgedOnItsOwn) {
    const Case cases[] = {
        {"empty file", "", "en", 0, false},
        {"all three", R"({"port": 5000, "tray": true, "language": "de"})", "de", 5000, true},
        {"white space around", " \t\r\n{\"tray\":true}\n ", "en", 0, true},
        {"UTF-16 text", std::string("\xFF\xFE{\0\"\0t\0r\0a\0y\0\"\0:\0t\0r\0u\0e\0}\0", 26), "en", 0, false},
        {"two byte-order marks", kBom + kBom + R"({"tray": true})", "en", 0, true},
        {"byte-order mark then a bad value", kBom + "x", "en", 0, false},
        {"trailing comma", R"({"tray": true, "port": 2000,})", "en", 0, false},
        {"comment", "{\"tray\": true /* on */}", "en", 0, false},
        {"something after the value", R"({"tray": true} {})", "en", 0, false},
        {"invalid UTF-8 in a string", "{\"tray\": true, \"x\": \"\xC0\"}", "en", 0, false},
        {"lone surrogate escape", R"({"tray": true, "x": "\ud800"})", "en", 0, false},
        {"top-level array with a valid object", R"([{"tray": true, "port": 2000}])", "en", 0, false},
        {"top-level number", "1024", "en", 0, false},
        {"top-level string", R"("tray")", "en", 0, false},
        {"null", "null", "en", 0, false},
        {"port 1024", R"({"port": 1024})", "en", 1024, false},
        {"port 65535", R"({"port": 65535})", "en", 65535, false},
        {"port 1023", R"({"port": 1023})", "en", 0, false},
        {"port 65536", R"({"port": 65536})", "en", 0, false},
        {"port 0", R"({"port": 0})", "en", 0, false},
        {"negative port", R"({"port": -2000})", "en", 0, false},
        {"port with a fraction", R"({"port": 1024.0})", "en", 0, false},
        {"port with an exponent", R"({"port": 2e3})", "en", 0, false},
        {"port as a string", R"({"port": "2000"})", "en", 0, false},
        {"huge port", R"({"port": 184467440737095516160})", "en", 0, false},
        {"language he", R"({"language": "he"})", "he", 0, false},
        {"language in capitals", R"({"language": "HE"})", "en", 0, false},
        {"language with a region", R"({"language": "pt-BR"})", "en", 0, false},
        {"language as a number", R"({"language": 1})", "en", 0, false},
        {"tray as the number 1", R"({"tray": 1})", "en", 0, false},
        {"tray as a string", R"({"tray": "true"})", "en", 0, false},
        {"good port, string tray, fr", R"({"port": 3000, "tray": "yes", "language": "fr"})", "fr", 3000, false},
        {"other keys ignored", R"({"theme": "dark", "tray": false, "language": "ko"})", "ko", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefs = parse_shell_prefs(c.bytes);
        EXPECT_EQ(prefs.language, c.language);
        EXPECT_EQ(prefs.port, c.port);
        EXPECT_EQ(prefs.tray, c.tray);
    }
}
