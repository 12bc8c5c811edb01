/*
 * Checks how the platform layer starts processes on Windows. Each test spawns this same test
 * program in a helper mode chosen by a --helper= argument, then reads what the child reports
 * through its pipes, its exit status or a report file. Each test builds a Command, calls spawn or
 * spawn_detached, and compares the output and the text from wait with fixed expectations. set_var
 * changes this process's own environment, which children inherit unless the Command overrides it.
 * Events named with the child's process id let a test pace a helper.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper.h"
#include "support/eventually.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/win32/wide.h"

using namespace tavrel::platform;

namespace {

// Converts both UTF-8 texts to UTF-16 and sets the variable for this whole process. Nothing in
// this file restores it, so every later spawn in the same run inherits it too.
void set_var(const char* name, const std::string& value) {
    SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

// Strips trailing slashes and backslashes so that a trailing separator on temp_dir cannot make the
// comparison fail. The size > 3 bound keeps a drive root such as "C:\", which is three characters,
// whole.
std::string without_trailing_separator(std::string p) {
    while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    return p;
}

}  // namespace

// The child's Unicode environment block: the shell's own variables, the
// command's changes and removals (a name matches whatever its case), values with non-ASCII
// characters and with "=" intact; its working folder and both output pipes.
TEST(Spawn, ChildGetsEnvironmentWorkingFolderAndPipes) {
    // KEPT is only inherited. CASE is overridden through a lowercase name, and GONE is removed
    // through one. BACK is removed and then set again.
    set_var("TAVREL_TEST_KEPT", "kept");
    set_var("TAVREL_TEST_CASE", "old");
    set_var("TAVREL_TEST_GONE", "inherited");
    set_var("TAVREL_TEST_BACK", "inherited");
    // Non-ASCII UTF-8 text, which must come back byte for byte after the trip through the child's
    // UTF-16 environment block.
    const std::string unicode = "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
    Command cmd{.program = helper::self_path(),
                .args = {"--helper=echo-env", "TAVREL_TEST_KEPT", "TAVREL_TEST_CASE", "TAVREL_TEST_UNICODE",
                         "TAVREL_TEST_EQUALS", "TAVREL_TEST_EMPTY", "TAVREL_TEST_ABSENT", "TAVREL_TEST_GONE",
                         "TAVREL_TEST_BACK"},
                .current_dir = temp_dir(),
                .stdout_mode = StdioMode::pipe,
                .stderr_mode = StdioMode::pipe};
    // The name differs from the inherited one only in case. The expected output shows the
    // inherited value replaced by "new", not a second entry beside it.
    cmd.set_env("tavrel_test_case", "new");
    cmd.set_env("TAVREL_TEST_UNICODE", unicode);
    cmd.set_env("TAVREL_TEST_EQUALS", "a=b==c=");
    // An empty value must still define the variable: the child prints "TAVREL_TEST_EMPTY=", not
    // the "-" it prints for ABSENT, which nobody set.
    cmd.set_env("TAVREL_TEST_EMPTY", "");
    cmd.remove_env("tavrel_test_gone");
    // Removing a name and then setting it again: the expected output shows the later set_env
    // winning, with the value "given".
    cmd.remove_env("TAVREL_TEST_BACK");
    cmd.set_env("TAVREL_TEST_BACK", "given");
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    ASSERT_TRUE(out && err);
    EXPECT_FALSE(child->take_stdout()) << "a pipe can be taken once";
    // The child reports its working folder, and it is compared with temp_dir trimmed of any
    // trailing separator.
    const std::string cwd = without_trailing_separator(win32::narrow(temp_dir().native()));
    // Lines come in the order the names were passed to the helper. A "-" marks a name the child
    // does not have, as for ABSENT and the removed GONE.
    EXPECT_EQ(out->read_to_end(), "TAVREL_TEST_KEPT=kept\nTAVREL_TEST_CASE=new\nTAVREL_TEST_UNICODE=" + unicode +
                                      "\nTAVREL_TEST_EQUALS=a=b==c=\nTAVREL_TEST_EMPTY=\nTAVREL_TEST_ABSENT=-\n"
                                      "TAVREL_TEST_GONE=-\nTAVREL_TEST_BACK=given\ncwd=" +
                                      cwd + "\n");
    // The helper's one stderr line arrives on its own pipe, apart from stdout.
    EXPECT_EQ(err->read_to_end(), "to stderr\n");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 0");
}

TEST(Spawn, BadEnvironmentNamesAreRefusedBeforeAnythingStarts) {
    // An "=" inside a name and an empty name cannot go into a Windows environment block. spawn
    // must return an error containing "is not valid" rather than a child.
    for (const char* name : {"A=B", ""}) {
        SCOPED_TRACE(name);
        Command cmd{.program = helper::self_path(), .args = {"--helper=exit-code", "0"}};
        cmd.set_env(name, "x");
        auto child = spawn(cmd);
        ASSERT_FALSE(child);
        EXPECT_NE(child.error().find("is not valid"), std::string::npos) << child.error();
    }
}

// Arguments reach the child as the same Unicode texts, through the quoting
// of the command line and the child's UTF-16 reading of it.
TEST(Spawn, ArgumentsSurviveTheCommandLine) {
    // Quoting cases: an empty argument, an embedded quote, backslashes before an embedded quote,
    // trailing backslashes (which need doubling only because a closing quote follows them),
    // non-ASCII text and a tab.
    const std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "trailing\\",
                                           "back\\\\slashes\\\"quote", "C:\\Program Files\\x\\",
                                           "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "tab\there"};
    Command cmd{.program = helper::self_path(), .args = {"--helper=print-args"}, .stdout_mode = StdioMode::pipe};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    std::string expected;
    // The helper prints each argument in brackets on a line of its own, so an empty argument shows
    // as "[]" and a lost one would shift every later line.
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(child->take_stdout()->read_to_end(), expected);
    EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, StandardInputPipeAndNullDeviceReadEndOfFile) {
    // In both modes the test never writes to the child's input. Exit code 0 from the read-stdin
    // helper is taken to mean it reached end of file.
    for (auto mode : {StdioMode::null_device, StdioMode::pipe}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto child = spawn({.program = helper::self_path(), .args = {"--helper=read-stdin"}, .stdin_mode = mode});
        ASSERT_TRUE(child) << child.error();
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), "exit code: 0");
    }
}

TEST(Spawn, FailuresCarryTheSystemMessage) {
    struct Case {
        const char* name;
        Command cmd;
        std::vector<int> codes;  // the system may name either
    } cases[] = {
        {"missing program", {.program = "C:\\nonexistent\\tavrel-program.exe"}, {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
        {"missing program on PATH", {.program = "tavrel-no-such-program-anywhere.exe"}, {ERROR_FILE_NOT_FOUND}},
        {"missing working folder",
         {.program = helper::self_path(), .current_dir = "C:\\nonexistent\\folder"},
         {ERROR_DIRECTORY, ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}},
    };
    // Each case runs through both spawn and spawn_detached, and the detached failure must match
    // the attached one word for word.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn(c.cmd);
        ASSERT_FALSE(child);
        bool matched = false;
        // os_error_text builds the text the platform layer reports for a system code. Matching any
        // listed code accepts whichever one the system chose.
        for (int code : c.codes) matched = matched || child.error() == os_error_text(code);
        EXPECT_TRUE(matched) << child.error();
        auto detached = spawn_detached(c.cmd);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error(), child.error());
    }
}

// Codes below 0x80000000 show in decimal and codes with the top bit set show in lowercase
// hexadecimal: 0x7fffffff gives 2147483647, while 0xC0000005 gives 0xc0000005.
TEST(Spawn, ExitStatusTexts) {
    const struct {
        const char* code;
        const char* text;
    } rows[] = {
        {"42", "exit code: 42"},
        {"0x7fffffff", "exit code: 2147483647"},
        {"0xC0000005", "exit code: 0xc0000005"},
        {"0x80000003", "exit code: 0x80000003"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        auto child = spawn({.program = helper::self_path(), .args = {"--helper=exit-code", row.code}});
        ASSERT_TRUE(child) << child.error();
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), row.text);
        // Every row here is nonzero, and none may count as success.
        EXPECT_FALSE(status->success());
        // Asking again gives the same status.
        EXPECT_EQ(child->wait()->text(), row.text);
        // try_wait on an ended child returns a successful result holding a filled optional, hence
        // the double dereference.
        EXPECT_EQ((*child->try_wait())->text(), row.text);
    }
}

TEST(Spawn, TryWaitKillAndWait) {
    auto child = spawn({.program = helper::self_path(), .args = {"--helper=sleep"}});
    ASSERT_TRUE(child) << child.error();
    // try_wait returns at once. A successful result with an empty optional means the child still
    // runs.
    auto first = child->try_wait();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value()) << "still running";
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 1") << "terminated with exit code 1";
    EXPECT_TRUE(child->kill()) << "killing an ended child is no error";
}

// An access violation reaches the handler with its name, and the fail-fast
// end that follows gives the fatal-application-exit status.
TEST(Crash, FatalExceptionReachesTheHandlerThenFailFast) {
    auto child = spawn({.program = helper::self_path(), .args = {"--helper=crash"}, .stdout_mode = StdioMode::pipe});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->take_stdout()->read_to_end(), "fatal exception EXCEPTION_ACCESS_VIOLATION (0xc0000005)\n");
    EXPECT_EQ(child->wait()->text(), "exit code: 0xc0000409");
}

// Echo that must not wait reaches a reader that keeps up, line by line;
// once the reader stalls, the writes give up after a bounded amount, and
// what they took arrives whole when the reader reads again.
TEST(Spawn, WritesThatMustNotWaitReachAReaderAndStopAtAStalledOne) {
    // The test expects the helper to write 20 lines, each after an acknowledgement. It then writes
    // until its writes give up, reports on stderr the bytes they took, and ends after the go
    // event.
    auto child = spawn({.program = helper::self_path(),
                        .args = {"--helper=echo-now", "20"},
                        .stdout_mode = StdioMode::pipe,
                        .stderr_mode = StdioMode::pipe});
    ASSERT_TRUE(child) << child.error();
    helper::EndsChild ends(*child);
    const DWORD pid = static_cast<DWORD>(child->pid());
    // ack is auto-reset, so each SetEvent releases one wait in the child. go is manual-reset and
    // stays set once set. Both are created here under names carrying the child's pid.
    HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, (L"Local\\tavrel-test-ack-" + std::to_wstring(pid)).c_str());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, helper::go_event_name(pid).c_str());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Reads one line; "(end)" at the end of the pipe.
    auto read_line = [](PipeReader& pipe, std::string& pending) {
        char buffer[256];
        for (;;) {
            if (auto lf = pending.find('\n'); lf != std::string::npos) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                return line;
            }
            const auto got = pipe.read(buffer);
            if (got.bytes == 0 && !got.interrupted) return std::string("(end)");
            pending.append(buffer, got.bytes);
        }
    };
    std::string out_pending, err_pending;
    // Each line is read before ack is set, so the reader keeps up with every line the child
    // writes.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(read_line(*out, out_pending), "line " + std::to_string(i));
        SetEvent(ack);
    }
    // Nothing beyond the twenty lines may have been read yet. The bytes the stalled writes took
    // must stay unread until go.
    ASSERT_TRUE(out_pending.empty());
    const std::string took_line = read_line(*err, err_pending);
    ASSERT_EQ(took_line.rfind("took ", 0), 0u) << took_line;
    // The count follows the five characters of "took ": for "took 4096" it is 4096.
    const std::size_t took = std::stoul(took_line.substr(5));
    EXPECT_GT(took, 0u);
    // 64 << 20 is 64 MiB. Reaching it would mean the writes kept going with nobody reading.
    EXPECT_LT(took, std::size_t(64) << 20) << "the writes never gave up";
    SetEvent(go);
    EXPECT_EQ(out->read_to_end(), std::string(took, 'x')) << "what was taken arrives, whole pieces only";
    EXPECT_EQ(child->wait()->text(), "exit code: 0");
    CloseHandle(ack);
    CloseHandle(go);
}

// What a child can observe of its console: one started for the App Host has
// a console but no window of it; a detached child has no console at all.
TEST(Spawn, ConsoleOfStartedAndDetachedChildren) {
    // The report is searched for each flag as a substring, so any other fields it holds do not
    // matter.
    auto child = spawn({.program = helper::self_path(),
                        .args = {"--helper=console-state"},
                        .stdout_mode = StdioMode::pipe,
                        .stderr_mode = StdioMode::null_device});
    ASSERT_TRUE(child) << child.error();
    helper::EndsChild ends(*child);
    const std::string started = child->take_stdout()->read_to_end();
    EXPECT_NE(started.find("attached=1"), std::string::npos) << started;
    EXPECT_NE(started.find("window=0"), std::string::npos) << started;

    // Detached by a process that has a console, as the shell may: the
    // child must not share it.
    const std::filesystem::path report =
        temp_dir() / (L"tavrel-console-" + std::to_wstring(GetCurrentProcessId()) + L".txt");
    // The child of this helper has no pipe back to the test, so it reports through a file named
    // with this process's id.
    auto parent = spawn({.program = helper::self_path(),
                         .args = {"--helper=detach-console-state", win32::narrow(report.native())},
                         .stdout_mode = StdioMode::null_device,
                         .stderr_mode = StdioMode::null_device});
    ASSERT_TRUE(parent) << parent.error();
    helper::EndsChild ends_parent(*parent);
    // Exit code 0 from the parent shows only that the detached start succeeded. The detached child
    // may still be running, hence the wait for the file.
    ASSERT_EQ(parent->wait()->text(), "exit code: 0") << "the detached start failed";
    ASSERT_TRUE(tavrel::test::eventually(std::chrono::seconds(30), [&] { return std::filesystem::exists(report); }));
    std::string detached;
    std::getline(std::ifstream(report), detached);
    std::filesystem::remove(report);
    EXPECT_NE(detached.find("attached=0"), std::string::npos) << detached;
    EXPECT_NE(detached.find("window=0"), std::string::npos) << detached;
}
