// The report's text and its file, without running the checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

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
    // The second argument becomes the top-level "error" field. "carrier", "kind" and
    // "schemaVersion" come out the same whatever steps are given.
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

// The report's ok is true only for a non-empty list whose steps all passed. An empty list gives
// false.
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
        // Each step also has an "ok" field, but only the top-level one is followed by a comma and
        // the "schemaVersion" key. Searching for both together pins the match to the top-level
        // field.
        EXPECT_NE(text.find(c.ok ? "\"ok\": true,\n  \"schemaVersion\"" : "\"ok\": false,\n  \"schemaVersion\""),
                  std::string::npos);
    }
}

TEST(SelfTestReport, InvalidBytesInADetailDoNotLoseTheReport) {
    // The byte 0xff is not valid UTF-8. It becomes the replacement character U+FFFD, encoded EF BF
    // BD, and the report is still produced.
    const std::string text = self_test_report_text({{"a", true, "bad \xff byte"}}, "");
    EXPECT_NE(text.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

// The default report path lies in the shared temporary folder, so what
// stands there is looked at before it is written.
TEST(SelfTestReportFile, ReplacesOnlyARegularFileOfTheUsersOwn) {
    // All cases share one temporary folder. The path and the target are removed before each case,
    // so no case sees another's leftovers.
    TempDir dir;
    const auto path = dir.path() / "report.json";
    // Holds the read end that one case opens on its FIFO. It is closed after that case's write
    // attempt.
    int reader = -1;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;  // empty: written
    } cases[] = {
        {"no file yet", [] {}, ""},
        {"a longer file is replaced whole", [&] { write_file(path, std::string(5000, 'x')); }, ""},
        {"a link to another file", [&] { write_file(dir.path() / "target", "keep");
                                          std::filesystem::create_symlink(dir.path() / "target", path); },
         "it is a symbolic link, which is not followed"},
        {"a link to nowhere", [&] { std::filesystem::create_symlink(dir.path() / "target", path); },
         "it is a symbolic link, which is not followed"},
        {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is a FIFO, not a regular file"},
        {"a FIFO somebody reads", [&] {
             // The non-blocking flag lets the read end open without a writer. The FIFO then has a
             // reader while write_own_file runs, and the expected refusal is the same as for a
             // FIFO nobody reads.
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
             reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(reader, 0);
         }, "it is a FIFO, not a regular file"},
        {"a folder", [&] { std::filesystem::create_directory(path); }, "it is a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(dir.path() / "target");
        c.prepare();
        // On failure, write_own_file's error is the message compared. Success maps to an empty
        // string, so one check covers both outcomes.
        auto written = platform::write_own_file(path, "{}");
        EXPECT_EQ(written.ok() ? "" : written.error(), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(read_file(path), "{}");
        }
        // Whenever a target file exists, it must still hold "keep", so no link case writes through
        // to what the link points at.
        if (std::filesystem::exists(dir.path() / "target")) EXPECT_EQ(read_file(dir.path() / "target"), "keep");
        if (reader >= 0) ::close(std::exchange(reader, -1));
    }
    // A character device is refused with a message of its own.
    auto device = platform::write_own_file("/dev/null", "{}");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "it is a device, not a regular file");
    // A missing parent folder yields the operating system's message with its error number; ENOENT
    // is 2.
    auto missing = platform::write_own_file(dir.path() / "no-such-folder" / "r.json", "{}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A child run that the time limit ended: whether the program itself ran on or
// had ended while something it started kept its output open.
TEST(SelfTestReport, AnUnfinishedRunSaysWhatHeldIt) {
    // ran_on describes a child killed by signal 9 after the limit. held copies it, marks the
    // output held, and replaces the status with a normal exit 0.
    platform::ChildOutput ran_on;
    ran_on.timed_out = true;
    ran_on.status = platform::ExitStatus{.by_signal = true, .code = 9};
    platform::ChildOutput held = ran_on;
    held.output_held = true;
    held.status = platform::ExitStatus{.by_signal = false, .code = 0};
    const std::filesystem::path python = "/opt/tavrel/control/python/bin/python3";
    // Two minutes are given in seconds, as 120 s, and the program is named by its full path.
    EXPECT_EQ(unfinished_run_text(python, ran_on, std::chrono::minutes(2)),
              "/opt/tavrel/control/python/bin/python3 did not end within 120 s and was stopped");
    EXPECT_EQ(unfinished_run_text(python, held, std::chrono::minutes(2)),
              "/opt/tavrel/control/python/bin/python3 ended with exit code: 0, but a process it started kept its "
              "output open; stopped waiting after 120 s");
}

TEST(SelfTestReportFile, AFileOfAnotherUserIsNotWritten) {
    // Giving a file to another owner needs root, so the test is skipped when not running as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    TempDir dir;
    const auto path = dir.path() / "report.json";
    write_file(path, "theirs");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto written = platform::write_own_file(path, "{}");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "it belongs to another user");
    // The refused file keeps its content.
    EXPECT_EQ(read_file(path), "theirs");
}

}  // namespace
}  // namespace tavrel::test
