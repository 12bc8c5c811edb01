/*
 * Tests the reading of shell-prefs.json: parse_shell_prefs on raw bytes, and load_shell_prefs on
 * the file in a data folder named by TAVREL_DESKTOP_DATA_DIR. The table shows that port, tray and
 * language are each judged alone, a bad one falling back to its default (0, false, en) without
 * touching the others, while bytes that are not one strict JSON object give all three defaults.
 * The file tests read on a detached thread with a time limit, so that a read that blocks on a
 * special file fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "desktoplog/prefs.h"
#include "platform/path_text.h"
#include "support/env_change.h"
#include "support/system_facts.h"

using tavrel::parse_shell_prefs;

namespace {

// One parse case: the raw bytes and the three values expected from them.
struct Case {
    const char* name;
    std::string bytes;
    std::string language;
    std::uint16_t port;
    bool tray;
};

// Leading byte-order marks are skipped, two in a row as well, but a bad value after one still
// gives the defaults.
const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

// Port counts only as a plain integer from 1024 to 65535: 1023, 65536, 0, negatives, 1024.0, 2e3,
// a string or a value past 64 bits give 0. Language takes lowercase codes such as he and refuses
// HE, pt-BR and numbers; tray needs a JSON boolean, not 1 or "true".
TEST(ShellPrefs, EachKeyIsJudgedOnItsOwn) {
    // Strict JSON only: a trailing comma, a comment, a second value, invalid UTF-8, a lone
    // surrogate, or a NUL byte after the object gives all defaults, even where a good key came
    // first.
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
        {"NUL byte after the value", std::string("{\"port\": 47999}\0garbage", 23), "en", 0, false},
        {"NUL byte inside white space", std::string("{\"port\": 47999}\n\0", 17), "en", 0, false},
        {"NUL byte alone", std::string("\0", 1), "en", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefs = parse_shell_prefs(c.bytes);
        EXPECT_EQ(prefs.language, c.language);
        EXPECT_EQ(prefs.port, c.port);
        EXPECT_EQ(prefs.tray, c.tray);
    }
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data folder of its own for load_shell_prefs, through the variable that
// names it.
class PrefsFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // Two random numbers in the name keep tests apart, including those in one process, where a
        // process id alone would repeat.
        dir_ = fs::temp_directory_path() / ("tavrel-prefs-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(dir_);
        // Set through the member env_, so the variable lasts for the whole test.
        env_.set("TAVREL_DESKTOP_DATA_DIR", tavrel::platform::path_to_utf8(dir_));
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file() const { return dir_ / "shell-prefs.json"; }

    // The preferences read on a thread of their own, so that a read that
    // blocks fails the test instead of hanging it.
    std::optional<tavrel::ShellPrefs> load_within(std::chrono::seconds limit) {
        // Shared, not local: when the read blocks, the detached thread outlives this call and must
        // still have its promise to set.
        auto promise = std::make_shared<std::promise<tavrel::ShellPrefs>>();
        auto result = promise->get_future();
        // Detached, since a thread stuck in a blocking read could never be joined.
        std::thread([promise] { promise->set_value(tavrel::load_shell_prefs()); }).detach();
        if (result.wait_for(limit) != std::future_status::ready) {
            // On a timeout the reader still waiting on file() is released, and nullopt tells the
            // caller the read did not return.
            tavrel::test::release_waiting_reader(file());
            return std::nullopt;
        }
        return result.get();
    }

    // A folder for each test, removed again in TearDown.
    fs::path dir_;
    tavrel::test::EnvChange env_;
};

TEST_F(PrefsFile, ARegularFileIsRead) {
    std::ofstream(file()) << R"({"port": 47999, "tray": true, "language": "ja"})";
    const auto prefs = load_within(10s);
    ASSERT_TRUE(prefs.has_value());
    EXPECT_EQ(prefs->port, 47999);
    EXPECT_TRUE(prefs->tray);
    EXPECT_EQ(prefs->language, "ja");
}

TEST_F(PrefsFile, ALinkToARegularFileIsReadThrough) {
    std::ofstream(dir_ / "real.json") << R"({"port": 47999})";
    // Skipped where the system or its rights allow no link to be made.
    if (!tavrel::test::make_file_link(dir_ / "real.json", file())) GTEST_SKIP() << "no link can be made here";
    const auto linked = load_within(10s);
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->port, 47999);
}

TEST_F(PrefsFile, AnythingButARegularFileGivesTheDefaultsAtOnce) {
    // What this system can put at a path besides these (a FIFO, a link to a
    // device), then what every system can.
    std::vector<tavrel::test::SpecialFile> cases = tavrel::test::special_files();
    cases.insert(cases.end(), {
        {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
        {"larger than 1 MiB",
         [](const fs::path& p) {
             // One MiB of padding plus the JSON around it passes the size limit, so even the valid
             // port is ignored.
             return static_cast<bool>(std::ofstream(p) << R"({"port": 47999, "pad": ")"
                                                       << std::string(1024 * 1024, 'x') << "\"}");
         }},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        // A maker returns false when the path could not be made, which ends the test there.
        ASSERT_TRUE(c.make(file()));
        const auto prefs = load_within(10s);
        // nullopt means the read did not return within 10 s.
        ASSERT_TRUE(prefs.has_value()) << "the read blocked";
        EXPECT_EQ(prefs->port, 0);
        EXPECT_FALSE(prefs->tray);
        EXPECT_EQ(prefs->language, "en");
    }
}

TEST_F(PrefsFile, ExactlyOneMebibyteIsStillRead) {
    const std::string head = R"({"port": 47999, "pad": ")";
    // The 24-byte head, 1,048,550 bytes of padding and the 2 closing bytes add up to exactly
    // 1,048,576.
    std::ofstream(file()) << head << std::string(1024 * 1024 - head.size() - 2, 'x') << "\"}";
    // The limit includes its bound: a file of exactly 1 MiB is still read.
    ASSERT_EQ(fs::file_size(file()), 1024u * 1024u);
    const auto prefs = load_within(10s);
    ASSERT_TRUE(prefs.has_value());
    EXPECT_EQ(prefs->port, 47999);
}

}  // namespace
