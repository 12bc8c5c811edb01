/*
 * Checks case by case how self_test_report_path picks a report path from a program's arguments:
 * the first argument is the program and is skipped, only the first self-test switch counts, and a
 * bare switch means a fixed file in the temporary folder.
 */
#include <gtest/gtest.h>

#include "main/self_test.h"
#include "platform/temp_dir.h"

using tavrel::self_test_report_path;

TEST(SelfTestReportPath, FirstSwitchWins) {
    const std::string in_temp = (tavrel::platform::temp_dir() / "tavrel-desktop-self-test.json").string();
    using O = std::optional<std::string>;
    // An empty value after the equals sign is an empty path, not no path, and only the first
    // equals sign splits, so "a=b" stays whole.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        O path;
    } cases[] = {
        {"no switch", {"/opt/tavrel/tavrel-desktop", "--verbose"}, std::nullopt},
        {"program path alone", {"--self-test"}, std::nullopt},
        {"bare switch", {"prog", "--self-test"}, in_temp},
        {"switch with a path", {"prog", "--self-test=/tmp/report.json"}, "/tmp/report.json"},
        {"relative path kept", {"prog", "--self-test=out/r.json"}, "out/r.json"},
        {"empty path", {"prog", "--self-test="}, ""},
        {"path then bare switch", {"prog", "--self-test=/a.json", "--self-test"}, "/a.json"},
        {"bare switch then path", {"prog", "--self-test", "--self-test=/a.json"}, in_temp},
        {"other letters after the switch", {"prog", "--self-tests", "--self-test-x=1"}, std::nullopt},
        {"path holding an equals sign", {"prog", "--self-test=a=b"}, "a=b"},
        {"no arguments at all", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(self_test_report_path(c.args), c.path);
    }
}
