#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "helper.h"
#include "platform/job.h"
#include "platform/process.h"

using namespace tavrel::platform;

namespace {

struct Ending {
    const char* how;
    std::string status;
    bool orphan_ends = true;  // nothing of the process runs after SIGKILL
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.how; }

class JobEnding : public testing::TestWithParam<Ending> {};

}  // namespace

// However the shell's process ends, what it started in the job ends with it:
// its own child and an orphan that left the child's group; a detached
// process lives on.
TEST_P(JobEnding, EndsEveryProcessOfTheJob) {
    const auto marker = std::filesystem::temp_directory_path() /
                        ("tavrel-job-test-" + std::to_string(::getpid()) + "-" + GetParam().how);
    std::filesystem::remove(marker);
    // The helper is started without this process's own job, like any program.
    auto helper = spawn({.program = helper::self_path(),
                         .args = {"--helper=job", GetParam().how, marker.string()},
                         .stdout_mode = StdioMode::pipe});
    ASSERT_TRUE(helper) << helper.error();
    auto out = helper->take_stdout();
    const std::string text = out->read_to_end();
    auto status = helper->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), GetParam().status);

    std::istringstream lines(text);
    long child = 0, orphan = 0;
    lines >> child >> orphan;
    ASSERT_GT(child, 0) << text;
    ASSERT_GT(orphan, 0) << text;
    EXPECT_TRUE(helper::wait_gone(child)) << "child " << child;
    if (GetParam().orphan_ends) {
        EXPECT_TRUE(helper::wait_gone(orphan)) << "orphan " << orphan;
    } else {
        ::kill(static_cast<pid_t>(orphan), SIGKILL);
    }

    long detached = 0;
    std::ifstream(marker) >> detached;
    std::filesystem::remove(marker);
    ASSERT_GT(detached, 0);
    EXPECT_TRUE(helper::alive(detached)) << "the detached process must outlive the job";
    ::kill(static_cast<pid_t>(detached), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Ways, JobEnding,
                         testing::Values(Ending{"exit", "exit code: 0"}, Ending{"exit_process", "exit code: 1"},
                                         Ending{"fail_fast", "signal: 6"}, Ending{"segv", "signal: 6"},
                                         Ending{"sigkill", "signal: 9"}),
                         [](const auto& info) { return std::string(info.param.how); });

// Ending the job takes a moment; a thread that sees the job's processes end
// meanwhile and ends the process too does not change its exit code.
TEST(Job, TheFirstEndOfTheProcessDecidesItsCode) {
    for (int round = 0; round < 20; ++round) {
        auto helper = spawn({.program = helper::self_path(), .args = {"--helper=exit-race"}});
        ASSERT_TRUE(helper) << helper.error();
        auto status = helper->wait();
        ASSERT_TRUE(status);
        ASSERT_EQ(status->text(), "exit code: 0") << "round " << round;
    }
}

TEST(Job, NotInAJobUntilEntered) {
    // This test binary never enters the job itself.
    EXPECT_FALSE(is_process_in_job());
    kill_job_processes();  // no job: nothing happens
}

TEST(Job, ReapsEndedOrphansButNotItsOwnChildren) {
    auto helper = spawn({.program = helper::self_path(), .args = {"--helper=reap"}});
    ASSERT_TRUE(helper) << helper.error();
    auto status = helper->wait();
    ASSERT_TRUE(status);
    // 5: the orphan stayed a zombie; 6: the owner lost its child's status.
    EXPECT_EQ(status->text(), "exit code: 0");
}

// The job's children run under the keeper program beside the executable;
// without it nothing starts, and the error names it.
TEST(Job, ChildrenStartOnlyWithTheKeeperBesideTheExecutable) {
    const auto dir = std::filesystem::temp_directory_path() / ("tavrel-keeper-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto copy = dir / "platform_tests";
    std::filesystem::copy_file(helper::self_path(), copy);
    auto run = [&] {
        auto helper = spawn({.program = copy, .args = {"--helper=job-spawn"}, .stdout_mode = StdioMode::pipe});
        if (!helper) return helper.error();
        const std::string text = helper->take_stdout()->read_to_end();
        (void)helper->wait();
        return text;
    };
    EXPECT_EQ(run(), "the process keeper " + (dir / "tavrel-keeper").string() +
                         " cannot be started: No such file or directory (os error 2)\n");
    std::filesystem::copy_file(std::filesystem::path(helper::self_path()).parent_path() / "tavrel-keeper",
                               dir / "tavrel-keeper");
    EXPECT_EQ(run(), "started\n");
    std::filesystem::remove_all(dir);
}
