// The report's text and its file, without running the checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "../mainroad/helpers.h"
#include "main/self_test.h"
#include "platform/file.h"

namespace tavrel::test {
namespace {

TEST(SelfTestReport, PrettyPrintedWithSortedKeysAndNoFinalNewline) {
    const std::vector<SelfTestStep> steps = {
        {"resources-packaged", true, "C:\\Program Files\\Tavrel"},
        {"host-entry-present", false, "quote \" tab \t bell \x07 é"},
    };
    EXPECT_EQ(self_test_report_text(steps, "one or more steps failed"),
              "{\n"
              "  \"carrier\": \"qt\",\n"
              "  \"error\": \"one or more steps failed\",\n"
              "  \"kind\": \"tavrel-desktop-self-test\",\n"
              "  \"ok\": false,\n"
              "  \"schemaVersion\": 1,\n"
              "  \"steps\": [\n"
              "    {\n"
              "      \"detail\": \"C:\\\\Program Files\\\\Tavrel\",\n"
              "      \"name\": \"resources-packaged\",\n"
              "      \"ok\": true\n"
              "    },\n"
              "    {\n"
              "      \"detail\": \"quote \\\" tab \\t bell \\u0007 é\",\n"
              "      \"name\": \"host-entry-present\",\n"
              "      \"ok\": false\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(SelfTestReport, OkNeedsAtLeastOneStepAndEveryStepPassed) {
    struct Case {
        const char* name;
        std::vector<SelfTestStep> steps;
        bool ok;
    } cases[] = {
        {"no step", {}, false},
        {"one passed", {{"a", true, ""}}, true},
        {"all passed", {{"a", true, ""}, {"b", true, ""}}, true},
        {"last failed", {{"a", true, ""}, {"b", false, ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = self_test_report_text(c.steps, "");
        EXPECT_NE(text.find(c.ok ? "\"ok\": true,\n  \"schemaVersion\"" : "\"ok\": false,\n  \"schemaVersion\""),
                  std::string::npos);
    }
}

TEST(SelfTestReport, InvalidBytesInADetailDoNotLoseTheReport) {
    const std::string text = self_test_report_text({{"a", true, "bad \xff byte"}}, "");
    EXPECT_NE(text.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

// The default report path lies in the shared temporary folder, so what
// stands there is looked at before it is written.
TEST(SelfTestReportFile, ReplacesOnlyARegularFileOfTheUsersOwn) {
    TempDir dir;
    const auto path = dir.path() / "report.json";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool written;
    } cases[] = {
        {"no file yet", [] {}, true},
        {"a longer file is replaced whole", [&] { write_file(path, std::string(5000, 'x')); }, true},
        {"a link to another file", [&] { write_file(dir.path() / "target", "keep");
                                          std::filesystem::create_symlink(dir.path() / "target", path); }, false},
        {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
        {"a folder", [&] { std::filesystem::create_directory(path); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(dir.path() / "target");
        c.prepare();
        auto written = platform::write_own_file(path, "{}");
        EXPECT_EQ(written.ok(), c.written) << (written.ok() ? "" : written.error());
        if (c.written) EXPECT_EQ(read_file(path), "{}");
        if (std::filesystem::exists(dir.path() / "target")) EXPECT_EQ(read_file(dir.path() / "target"), "keep");
    }
    auto missing = platform::write_own_file(dir.path() / "no-such-folder" / "r.json", "{}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(SelfTestReportFile, AFileOfAnotherUserIsNotWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    TempDir dir;
    const auto path = dir.path() / "report.json";
    write_file(path, "theirs");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto written = platform::write_own_file(path, "{}");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "it belongs to another user");
    EXPECT_EQ(read_file(path), "theirs");
}

}  // namespace
}  // namespace tavrel::test
