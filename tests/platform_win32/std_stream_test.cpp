#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "helper.h"
#include "platform/process.h"

using namespace tavrel::platform;

namespace {

// The standard output of one "queue-then-end" helper, read to its end, and
// how the helper ended.
struct Ended {
    std::string output;
    std::string status;
};

std::future<Ended> queue_then_end(const std::string& how, int lines) {
    return std::async(std::launch::async, [how, lines] {
        auto child = helper::spawn_retrying({.program = helper::self_path(),
                                             .args = {"--helper=queue-then-end", how, std::to_string(lines)},
                                             .stdout_mode = StdioMode::pipe,
                                             .stderr_mode = StdioMode::null_device});
        if (!child) return Ended{"", "not started: " + child.error()};
        helper::EndsChild ends(*child);
        Ended ended;
        ended.output = child->take_stdout()->read_to_end();
        ended.status = child->wait()->text();
        return ended;
    });
}

}  // namespace

// Lines queued for a pipe reach its reader on each of the program's own ends,
// which run no exit handler. Several at once: a loss showed in most runs.
TEST(StdStream, LinesQueuedBeforeTheProgramsOwnEndsAllArrive) {
    constexpr int kLines = 200;
    constexpr int kRuns = 6;
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";
    struct End {
        const char* how;
        const char* status;
    };
    for (const End end : {End{"exit_process", "exit code: 0"}, End{"fail_fast", "exit code: 0xc0000409"}}) {
        SCOPED_TRACE(end.how);
        std::vector<std::future<Ended>> runs;
        for (int run = 0; run < kRuns; ++run) runs.push_back(queue_then_end(end.how, kLines));
        for (auto& run : runs) {
            const Ended ended = run.get();
            EXPECT_EQ(ended.status, end.status);
            EXPECT_EQ(std::count(ended.output.begin(), ended.output.end(), '\n'), kLines) << "lines lost";
            EXPECT_TRUE(ended.output == expected) << "lines out of order or damaged";
        }
    }
}

// The echo's writer threads exist once the streams are made ready; the first
// write, which may come from the crash path, starts none.
TEST(StdStream, TheFirstWriteStartsNoThread) {
    auto child = helper::spawn_retrying({.program = helper::self_path(),
                                         .args = {"--helper=threads-of-first-write"},
                                         .stdout_mode = StdioMode::pipe,
                                         .stderr_mode = StdioMode::pipe});
    ASSERT_TRUE(child) << child.error();
    helper::EndsChild ends(*child);
    auto err = child->take_stderr();
    std::istringstream out(child->take_stdout()->read_to_end());
    EXPECT_EQ(err->read_to_end(), "first\n");
    ASSERT_EQ(child->wait()->text(), "exit code: 0");
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    std::istringstream counts(lines[0] == "first" ? lines[1] : lines[0]);
    int before = -1, ready = -1, written = -1;
    counts >> before >> ready >> written;
    EXPECT_EQ(ready, before + 2) << "one writer for each pipe, made ready first";
    EXPECT_EQ(written, ready) << "the first write started a thread";
}
