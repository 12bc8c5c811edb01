/*
 * Tests spawn and spawn_detached with a Command, and what the ChildProcess they return reports.
 * Most cases run this test program itself with a --helper argument, so the child's behaviour and
 * output are known in advance. The tests check the environment, the working folder and the pipes.
 * They also check end of file on standard input, the error texts of failed starts, exit status
 * texts, try_wait, kill and wait, and that output reaches a pipe when the child ends abruptly.
 * Pipes are taken from the child and read to their end before wait is called.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "helper.h"
#include "platform/process.h"

using namespace tavrel::platform;

namespace {

// Returns everything the child wrote, reading until end of file on the pipe.
std::string read_all(PipeReader& pipe) { return pipe.read_to_end(); }

}  // namespace

TEST(Spawn, ChildGetsEnvironmentChangesWorkingFolderAndPipes) {
    ::setenv("TAVREL_TEST_KEPT", "kept", 1);
    ::setenv("TAVREL_TEST_REPLACED", "old", 1);
    Command cmd{.program = helper::self_path(),
                .args = {"--helper=echo-env", "TAVREL_TEST_KEPT", "TAVREL_TEST_REPLACED", "TAVREL_TEST_ADDED"},
                .current_dir = std::filesystem::temp_directory_path(),
                .stdout_mode = StdioMode::pipe,
                .stderr_mode = StdioMode::pipe};
    // The same name set twice keeps the last value, which is why the expected output shows "new"
    // and not "first".
    cmd.set_env("TAVREL_TEST_REPLACED", "first");
    cmd.set_env("TAVREL_TEST_REPLACED", "new");
    cmd.set_env("TAVREL_TEST_ADDED", "added");
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    ASSERT_TRUE(out && err);
    EXPECT_FALSE(child->take_stdout()) << "a pipe can be taken once";
    // The echo-env helper prints each named variable as NAME=value in argument order, then its
    // working folder as cwd=. It also writes one line to stderr.
    EXPECT_EQ(read_all(*out), "TAVREL_TEST_KEPT=kept\nTAVREL_TEST_REPLACED=new\nTAVREL_TEST_ADDED=added\ncwd=" +
                                  std::filesystem::temp_directory_path().string() + "\n");
    EXPECT_EQ(read_all(*err), "to stderr\n");
    // Waiting only after both pipes were read means a child blocked on a full pipe cannot stall
    // the wait.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(status->text(), "exit code: 0");
}

TEST(Spawn, StandardInputPipeAndNullDeviceReadEndOfFile) {
    // Exit code 0 shows the read-stdin helper reached end of file in both modes, although this
    // test never writes to the pipe.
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
    const auto dir = std::filesystem::temp_directory_path() / ("tavrel-spawn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Both files hold text, not a program. "plain" lacks the execute bit, so exec fails with
    // EACCES (13). "marked" has the bit but no valid format, so exec fails with ENOEXEC (8).
    for (const char* name : {"plain", "marked"}) {
        std::ofstream(dir / name) << "not a program\n";
    }
    std::filesystem::permissions(dir / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(dir / "marked", std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        Command cmd;
        std::string error;
    } cases[] = {
        {"missing program", {.program = "/nonexistent/tavrel-program"}, "No such file or directory (os error 2)"},
        {"missing program on PATH", {.program = "tavrel-no-such-program-anywhere"}, "No such file or directory (os error 2)"},
        {"missing working folder",
         {.program = helper::self_path(), .current_dir = "/nonexistent/folder"},
         "No such file or directory (os error 2)"},
        {"not executable", {.program = dir / "plain"}, "Permission denied (os error 13)"},
        {"executable but no program", {.program = dir / "marked"}, "Exec format error (os error 8)"},
    };
    // Each failing Command is tried through both spawn paths, and both must give the same system
    // message with its errno.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn(c.cmd);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.error);
        auto detached = spawn_detached(c.cmd);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error(), c.error);
    }
    std::filesystem::remove_all(dir);
}

TEST(Spawn, ExitStatusTexts) {
    auto child = spawn({.program = helper::self_path(), .args = {"--helper=exit-code", "42"}});
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 42");
    EXPECT_FALSE(status->success());
    // Waiting again gives the same status instead of an error.
    EXPECT_EQ(child->wait()->text(), "exit code: 42");
    EXPECT_EQ((*child->try_wait())->text(), "exit code: 42");
    // An ExitStatus built with true reads as a signal number rather than an exit code.
    EXPECT_EQ((ExitStatus{true, 9}.text()), "signal: 9");
}

TEST(Spawn, TryWaitKillAndWait) {
    // "sleep" is found on PATH. The long duration keeps the child running until this test kills
    // it.
    auto child = spawn({.program = "sleep", .args = {"100"}});
    ASSERT_TRUE(child) << child.error();
    auto first = child->try_wait();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value()) << "still running";
    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    // Signal 9 in the text shows that kill sends SIGKILL.
    EXPECT_EQ(status->text(), "signal: 9");
    EXPECT_TRUE(child->kill()) << "killing an ended child is no error";
}

// The death signal belongs to the thread that forked: a child started from a
// thread that ends at once must live on.
TEST(Spawn, ChildOfAShortLivedThreadOutlivesTheThread) {
    std::optional<ChildProcess> child;
    std::thread([&] {
        auto r = spawn({.program = "sleep", .args = {"100"}});
        if (r) child.emplace(std::move(r).value());
    }).join();
    ASSERT_TRUE(child);
    // The pause gives a death signal tied to the ended thread time to arrive before the child is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto status = child->try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value()) << "ended with " << (*status)->text();
    ASSERT_TRUE(child->kill());
    (void)child->wait();
}

// Lines written for a pipe reach its reader on each of the program's own
// ends, which run no exit handler: nothing is held back to be lost there.
TEST(StdStream, LinesWrittenBeforeTheProgramsOwnEndsAllArrive) {
    constexpr int kLines = 200;
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";
    struct End {
        const char* how;
        const char* status;
    };
    // fail_fast is expected to end by signal 6 (SIGABRT). exit_process is expected to end with
    // code 0, and neither runs exit handlers.
    for (const End end : {End{"exit_process", "exit code: 0"}, End{"fail_fast", "signal: 6"}}) {
        SCOPED_TRACE(end.how);
        // Three runs of each, since lost lines might show up only on some runs.
        for (int run = 0; run < 3; ++run) {
            auto child = spawn({.program = helper::self_path(),
                                .args = {"--helper=queue-then-end", end.how, std::to_string(kLines)},
                                .stdout_mode = StdioMode::pipe});
            ASSERT_TRUE(child) << child.error();
            // The whole output is read before wait, so the child never blocks on a full pipe.
            const std::string output = child->take_stdout()->read_to_end();
            EXPECT_EQ(child->wait()->text(), end.status);
            EXPECT_TRUE(output == expected) << "lines lost or damaged";
        }
    }
}
