/*
 * Tests the texts a failed start shows. failure_meaning picks one explanation from the failure
 * text; start_failure_box_text joins that explanation, the failure cut to 400 code points and the
 * log path into the box; crash_file_text lays out the ten-line crash file. The expected
 * explanations are constants here, so each case compares whole texts.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "desktoplog/report.h"
#include "platform/os_version.h"
#include "support/system_facts.h"

using namespace tavrel;

namespace {
// Expected for failures that mention the web view, matched regardless of letter case.
const std::string kWebView =
    "Tavrel shows its window with Microsoft's WebView2 component, and it could not be started. Update or repair "
    "\"Microsoft Edge WebView2 Runtime\" (Settings > Apps > Installed apps), or install it from "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703, then start Tavrel again.";
// Expected for failures of the App Host or a missing Node runtime.
const std::string kBackground =
    "Tavrel's background program did not start. Security software may have blocked a file in the Tavrel folder. "
    "Allow the Tavrel folder in it (or reinstall Tavrel) and start Tavrel again.";
// The fallback for any other text, the empty one included.
const std::string kGeneric =
    "Tavrel stopped while it was starting. Starting it again may work; if it does not, please send us the log "
    "file named below.";
const std::string kRootWithSandbox =
    "Tavrel cannot show its window when it runs as root (the administrator) with the web view's sandbox on, so it "
    "stops the same way at every such start. Start Tavrel as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to "
    "run it as root without the sandbox.";
const std::string kDataFolder =
    "Tavrel keeps its settings and logs in a data folder, and the one it would use is not safe: another user owns "
    "it or can change it, so Tavrel stops the same way at every start. Set HOME, or TAVREL_DESKTOP_DATA_DIR, to a "
    "folder of your own and start Tavrel again.";
const std::string kPortHeld =
    "Another program on this computer holds the network port that Tavrel's background program needs. Close that "
    "program, or give Tavrel another port (\"port\" in shell-prefs.json in Tavrel's data folder), and start Tavrel "
    "again.";
}  // namespace

// Matching ignores letter case but needs the words as written: apphost without the space gets the
// generic text. A text naming both the App Host and the web view gets the web view's explanation,
// so that check comes first.
TEST(FailureMeaning, PicksTheExplanation) {
    struct Case {
        const char* text;
        const std::string& meaning;
    } cases[] = {
        {"the WebView could not start", kWebView},
        {"WEBVIEW2 init failed", kWebView},
        {"app host and webview both", kWebView},
        {"the Tavrel App Host did not become healthy", kBackground},
        {"no private NODE RUNTIME at /opt", kBackground},
        {"the app stopped unexpectedly: boom (at a.cpp:1, thread main)", kGeneric},
        {"apphost without a blank", kGeneric},
        {"", kGeneric},
        {"\xC3\x84PP HOST", kGeneric},
        // Failures that come back at every start get the change that ends
        // them, not another try; the texts are those the shell reports.
        {"the Tavrel window could not be opened: the web view cannot run as root with its sandbox on; start Tavrel "
         "as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to run it as root without the sandbox",
         kRootWithSandbox},
        {"the data folder in the temporary folder cannot be used: /tmp/Tavrel is owned by another user; set HOME or "
         "TAVREL_DESKTOP_DATA_DIR to a folder of your own",
         kDataFolder},
        {"another program holds the App Host's port 47831", kPortHeld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure_meaning(c.text), c.meaning);
    }
}

TEST(StartFailureBox, TextCarriesTheFirst400CodePoints) {
    // 449 code points, some of them two bytes long, then one of three bytes.
    std::string failure;
    // Alternates one-byte and two-byte code points, 449 in all, then adds a three-byte one as the
    // 450th.
    for (int i = 0; i < 449; ++i) failure += (i % 2) ? "\xC3\xA9" : "x";
    failure += "\xE2\x82\xAC";
    std::string first400;
    // The cut falls after 400 code points, not bytes: 200 × 1 + 200 × 2 = 600 bytes here, never
    // splitting a sequence.
    for (int i = 0; i < 400; ++i) first400 += (i % 2) ? "\xC3\xA9" : "x";
    EXPECT_EQ(start_failure_box_text(failure, "/data/logs/desktop-crash-20250101-000000.log"),
              "Tavrel could not start.\n\n" + kGeneric + "\n\nWhat happened: " + first400 +
                  "\n\nA log was saved here, please send it to us:\n/data/logs/desktop-crash-20250101-000000.log");
    // A path that is not valid Unicode is shown with U+FFFD in its place.
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    EXPECT_EQ(start_failure_box_text("short", std::filesystem::path("logs") / test::not_unicode_file_name()),
              "Tavrel could not start.\n\n" + kGeneric +
                  "\n\nWhat happened: short\n\nA log was saved here, please send it to us:\nlogs" + separator +
                  "p\xEF\xBF\xBDq");
}

// No log file was written (a refused data folder, a logs folder that cannot
// be made): the box names none and asks for none.
TEST(StartFailureBox, WithoutALogFileSaysNothingOfALog) {
    // Without a log the generic explanation drops its request to send the log, and the paragraph
    // naming a log is left out.
    EXPECT_EQ(start_failure_box_text("short", std::nullopt),
              "Tavrel could not start.\n\nTavrel stopped while it was starting. Starting it again may work."
              "\n\nWhat happened: short");
    // The port explanation asks for no log, so it stays whole.
    EXPECT_EQ(start_failure_box_text("another program holds the App Host's port 1", std::nullopt),
              "Tavrel could not start.\n\n" + kPortHeld +
                  "\n\nWhat happened: another program holds the App Host's port 1");
}

// The crash file has ten lines, the last ending in a newline; Meaning repeats the explanation
// chosen for the What text.
TEST(CrashFile, TenLines) {
    const std::string text = crash_file_text("the Node runtime is missing", "/data/logs/desktop-1.log");
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 10u);
    ASSERT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(lines[0], "Tavrel app start failure");
    EXPECT_EQ(lines[1], "========================");
    EXPECT_EQ(lines[2], "");
    // The When line is 10 + 15 + 4 = 29 characters: the label, a YYYYMMDD-HHMMSS stamp and " UTC".
    EXPECT_TRUE(lines[3].starts_with("When:     ") && lines[3].ends_with(" UTC") && lines[3].size() == 10 + 15 + 4)
        << lines[3];
    EXPECT_EQ(lines[4], "App:      Tavrel desktop 0.2.19");
    // The system line is the platform's version text exactly as it comes.
    EXPECT_EQ(lines[5], platform::os_version_text());
    EXPECT_EQ(lines[6], "What:     the Node runtime is missing");
    EXPECT_EQ(lines[7], "Meaning:  " + kBackground);
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "Full log of this run: /data/logs/desktop-1.log");
}
