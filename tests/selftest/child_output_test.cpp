// Collecting a child's output with bounds on size and time.
#include <gtest/gtest.h>

#include <chrono>

#include "../mainroad/helpers.h"
#include "platform/child_output.h"

namespace tavrel::test {
namespace {

// Runs the script through /bin/sh -c. Standard input is the null device, and both output streams
// are separate pipes, so collect_child_output can tell standard output from standard error.
platform::Command shell(std::string script) {
    platform::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::move(script)};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::pipe;
    return command;
}

// Each case spawns its script, collects under the given limits, and checks both streams, the
// status text and the two flags. In the second case the script writes 3,000,000 x's but the limit
// of 1000 keeps only the first 1000 and sets truncated. Reading on to the end lets the pipeline
// finish, so "done" still reaches standard error and the exit code is 0.
TEST(ChildOutput, BoundedBySizeAndTime) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string script;
        platform::OutputLimits limits;
        std::string out, err;
        std::string status;
        bool truncated, timed_out;
    } cases[] = {
        {"both streams, interleaved", "printf one; printf two >&2; printf three; exit 3", {1024, 60s},
         "onethree", "two", "exit code: 3", false, false},
        {"more than kept: read on to the end", "head -c 3000000 /dev/zero | tr '\\0' x; echo done >&2",
         {1000, 60s}, std::string(1000, 'x'), "done\n", "exit code: 0", true, false},
        // Long enough for a loaded machine to start the shell and print.
        {"never ends: killed at the limit", "printf early; exec sleep 600", {1024, 2s},
         "early", "", "signal: 9", false, true},
        // Its streams end long before it does; the limit still holds.
        {"closes its streams, then never ends: killed at the limit",
         "printf early; exec >&- 2>&- sleep 60", {1024, 2s}, "early", "", "signal: 9", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = platform::spawn(shell(c.script));
        ASSERT_TRUE(child.ok()) << child.error();
        // The clock starts before collection, so the elapsed-time check in the timed-out cases
        // covers the whole collection.
        const auto started = std::chrono::steady_clock::now();
        auto got = platform::collect_child_output(child.value(), c.limits);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->out, c.out);
        EXPECT_EQ(got->err, c.err);
        EXPECT_EQ(got->status.text(), c.status);
        EXPECT_EQ(got->truncated, c.truncated);
        EXPECT_EQ(got->timed_out, c.timed_out);
        // No case here leaves a grandchild holding a pipe, so output_held stays false.
        EXPECT_FALSE(got->output_held);
        // A timed-out collection must not return before the limit. It must also leave the child
        // dead, as the expected "signal: 9" status shows.
        if (c.timed_out) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, c.limits.time_limit);
            EXPECT_FALSE(process_alive(child->pid()));
        }
    }
}

// The child's own exit status and what it printed are kept, and the result
// says that the child had ended.
TEST(ChildOutput, AGrandchildHoldingThePipeDoesNotHoldTheCollection) {
    using namespace std::chrono_literals;
    // The shell backgrounds a sleep that inherits both pipes and prints that sleep's pid on
    // standard output. It then writes to standard error and exits 3. The pipes stay open after the
    // shell ends, so only the 2 s limit ends the collection.
    auto child = platform::spawn(shell("sleep 600 & echo $! ; printf 'said it' >&2; exit 3"));
    ASSERT_TRUE(child.ok()) << child.error();
    auto got = platform::collect_child_output(child.value(), {1024, 2s});
    ASSERT_TRUE(got.ok()) << got.error();
    // A timed-out result with output_held and a plain exit status describes a child that ended
    // while something it started kept its output open.
    EXPECT_TRUE(got->timed_out);
    EXPECT_TRUE(got->output_held);
    EXPECT_EQ(got->status.text(), "exit code: 3");
    EXPECT_EQ(got->err, "said it");
    // The collection does not end the backgrounded sleep, so the test kills it by the pid the
    // shell printed. An empty output would make stoll throw, which is why emptiness is asserted
    // first.
    ASSERT_FALSE(got->out.empty());
    kill_pid(std::stoll(got->out));
}

}  // namespace
}  // namespace tavrel::test
