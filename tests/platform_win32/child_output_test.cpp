// Collecting a child's output with bounds on size and time.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "helper.h"
#include "platform/child_output.h"

using namespace tavrel::platform;
using namespace std::chrono_literals;

namespace {

// Runs the test binary as the named helper with standard input from the null device and both
// outputs piped, so the collection has two streams to read.
Command helper_command(std::vector<std::string> args) {
    Command command;
    command.program = helper::self_path();
    command.args = std::move(args);
    command.stdin_mode = StdioMode::null_device;
    command.stdout_mode = StdioMode::pipe;
    command.stderr_mode = StdioMode::pipe;
    return command;
}

bool alive(std::int64_t pid) {
    // SYNCHRONIZE is the only right needed for the wait, and a process that cannot be opened
    // counts as not alive.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    // A zero-timeout wait returns WAIT_TIMEOUT only while the process is still running.
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace

TEST(ChildOutput, BoundedBySizeAndTime) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The first value is the byte limit and the second the time limit. In the second case the
        // kept output is "onethree" (8 bytes) plus 992 x, exactly 1000, while the 3 bytes of
        // standard error are kept beside it and the child still ends with code 0.
        OutputLimits limits;
        std::string out, err;
        std::string status;
        bool truncated, timed_out;
    } cases[] = {
        {"both streams", {"--helper=talk", "0", "3"}, {1024, 60s}, "onethree", "two", "exit code: 3", false, false},
        {"more than kept: read on to the end", {"--helper=talk", "3000000", "0"}, {1000, 60s},
         "onethree" + std::string(992, 'x'), "two", "exit code: 0", true, false},
        // Long enough for a loaded machine to start the helper and print.
        {"never ends: killed at the limit", {"--helper=talk-then-hang"}, {1024, 2s}, "early", "", "exit code: 1",
         false, true},
        // Its streams end long before it does; the limit still holds.
        {"closes its streams, then never ends: killed at the limit", {"--helper=close-streams-then-hang"},
         {1024, 2s}, "early", "", "exit code: 1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn(helper_command(c.args));
        ASSERT_TRUE(child.ok()) << child.error();
        // Should the collection not keep its limit, the test still ends.
        helper::EndsChild ends(child.value());
        const auto started = std::chrono::steady_clock::now();
        auto got = collect_child_output(child.value(), c.limits);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->out, c.out);
        EXPECT_EQ(got->err, c.err);
        // A child killed at the time limit reports exit code 1.
        EXPECT_EQ(got->status.text(), c.status);
        EXPECT_EQ(got->truncated, c.truncated);
        EXPECT_EQ(got->timed_out, c.timed_out);
        if (c.timed_out) {
            // Timed-out runs must have lasted at least the limit and must leave no live child.
            EXPECT_GE(std::chrono::steady_clock::now() - started, c.limits.time_limit);
            EXPECT_FALSE(alive(child->pid()));
        }
    }
}

TEST(ChildOutput, AGrandchildHoldingThePipeDoesNotHoldTheCollection) {
    // The helper starts a grandchild that inherits its standard output, prints the grandchild's
    // pid and exits with 0, so the pipe stays open after the child is gone.
    auto child = spawn(helper_command({"--helper=leave-grandchild"}));
    ASSERT_TRUE(child.ok()) << child.error();
    auto got = collect_child_output(child.value(), {1024, 2s});
    ASSERT_TRUE(got.ok()) << got.error();
    // The collection still stops at the 2-second limit and reports the child's own status.
    EXPECT_TRUE(got->timed_out);
    EXPECT_EQ(got->status.text(), "exit code: 0");
    ASSERT_FALSE(got->out.empty());
    HANDLE grandchild = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoll(got->out)));
    ASSERT_NE(grandchild, nullptr);
    // The grandchild only sleeps, so the test ends it itself.
    TerminateProcess(grandchild, 0);
    CloseHandle(grandchild);
}

// With no stream left to read, the child's end is still waited for within
// the limit.
TEST(ChildOutput, WithoutStreamsTheWaitForTheEndIsBoundedToo) {
    auto child = spawn(helper_command({"--helper=sleep"}));
    ASSERT_TRUE(child.ok()) << child.error();
    helper::EndsChild ends(child.value());
    // With both pipes closed there is nothing to read, only the sleeping helper to wait for.
    child->take_stdout()->close();
    child->take_stderr()->close();
    const auto started = std::chrono::steady_clock::now();
    auto got = collect_child_output(child.value(), {1024, 2s});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->timed_out);
    EXPECT_EQ(got->status.text(), "exit code: 1");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(alive(child->pid()));
}
