#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "helper.h"
#include "platform/child_output.h"
#include "platform/job.h"
#include "platform/process.h"
#include "support/eventually.h"

using namespace tavrel::platform;
using namespace std::chrono_literals;

namespace {

// A helper run to its end, or killed when it has not ended in time.
struct HelperRun {
    std::string out;
    std::string status;  // how it ended, or why it could not be run
    bool ended = false;
};

std::string what_became_of(const HelperRun& run) {
    return run.ended ? "it ended with " + run.status + " after printing:\n" + run.out
                     : "it did not end in time and was killed; " + run.status + "; it printed:\n" + run.out;
}

tavrel::Result<ChildProcess> start_helper(const std::vector<std::string>& args,
                                          const std::filesystem::path& program = helper::self_path()) {
    Command command;
    command.program = program;
    command.args = args;
    command.stdout_mode = StdioMode::pipe;
    return spawn(command);
}

HelperRun finish_helper(tavrel::Result<ChildProcess> helper,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 25s) {
    if (!helper) return {"", "it could not be started: " + helper.error(), false};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto got = collect_child_output(*helper, {.max_bytes = 1 << 16, .time_limit = std::max(left, 1ms)});
    if (!got) return {"", "it could not be waited for: " + got.error(), false};
    return {got->out, got->status.text(), !got->timed_out};
}

HelperRun run_helper(const std::vector<std::string>& args) { return finish_helper(start_helper(args)); }
HelperRun run_helper_at(const std::filesystem::path& program, const std::vector<std::string>& args) {
    return finish_helper(start_helper(args, program));
}

std::vector<long> numbers_in(const std::string& text) {
    std::istringstream in(text);
    std::vector<long> numbers;
    for (long n = 0; in >> n;) numbers.push_back(n);
    return numbers;
}

// What a test started ends with the test, whatever it found.
void end_those_alive(const std::vector<long>& pids) {
    for (long pid : pids)
        if (pid > 0 && helper::alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

struct Ending {
    const char* how;
    std::string status;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.how; }

class JobEnding : public testing::TestWithParam<Ending> {
protected:
    // Whatever of these still runs when the case ends.
    void TearDown() override { end_those_alive(pids_to_end); }
    std::vector<long> pids_to_end;
};

}  // namespace

// However the shell's process ends, what it started in the job ends with it:
// its own child and an orphan that left the child's group; a detached
// process lives on.
TEST_P(JobEnding, EndsEveryProcessOfTheJob) {
    const auto marker = std::filesystem::temp_directory_path() /
                        ("tavrel-job-test-" + std::to_string(::getpid()) + "-" + GetParam().how);
    std::filesystem::remove(marker);
    // The helper is started without this process's own job, like any program.
    const auto run = run_helper({"--helper=job", GetParam().how, marker.string()});
    const auto pids = numbers_in(run.out);
    long detached = 0;
    std::ifstream(marker) >> detached;
    std::filesystem::remove(marker);
    if (detached > 0) pids_to_end.push_back(detached);
    pids_to_end.insert(pids_to_end.end(), pids.begin(), pids.end());
    ASSERT_TRUE(run.ended) << what_became_of(run);
    EXPECT_EQ(run.status, GetParam().status);
    ASSERT_EQ(pids.size(), 2u) << what_became_of(run);
    EXPECT_TRUE(helper::wait_gone(pids[0])) << "child " << pids[0];
    EXPECT_TRUE(helper::wait_gone(pids[1])) << "orphan " << pids[1];
    ASSERT_GT(detached, 0);
    EXPECT_TRUE(helper::alive(detached)) << "the detached process must outlive the job";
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

namespace {

// A copy of this test binary in a folder of its own, so that a test can
// choose what stands beside it as the keeper program.
class CopiedBinary {
public:
    explicit CopiedBinary(const std::string& name)
        : dir_(std::filesystem::temp_directory_path() /
               ("tavrel-keeper-test-" + std::to_string(::getpid()) + "-" + name)) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::copy_file(helper::self_path(), binary());
    }
    ~CopiedBinary() { std::filesystem::remove_all(dir_); }
    std::filesystem::path binary() const { return dir_ / "platform_tests"; }
    std::filesystem::path keeper() const { return dir_ / "tavrel-keeper"; }
    void use_real_keeper() const {
        std::filesystem::copy_file(std::filesystem::path(helper::self_path()).parent_path() / "tavrel-keeper",
                                   keeper());
    }
    void use_keeper_script(const std::string& body) const {
        std::ofstream(keeper()) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/keeper.pid\"\n" << body << "\n";
        std::filesystem::permissions(keeper(), std::filesystem::perms::owner_all);
    }
    long script_keeper_pid() const {
        long pid = 0;
        std::ifstream(dir_ / "keeper.pid") >> pid;
        return pid;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace

// The job's children run under the keeper program beside the executable;
// without it nothing starts, and the error names it.
TEST(Job, ChildrenStartOnlyWithTheKeeperBesideTheExecutable) {
    CopiedBinary copy("missing");
    auto run = [&] { return run_helper_at(copy.binary(), {"--helper=job-spawn"}); };
    const auto without = run();
    EXPECT_EQ(without.out, "the process keeper " + copy.keeper().string() +
                               " cannot be started: No such file or directory (os error 2)\n")
        << what_became_of(without);
    copy.use_real_keeper();
    const auto with = run();
    EXPECT_EQ(with.out, "started\n") << what_became_of(with);
}

// A keeper that never reports the child it was to start, because it is
// another program, stopped or broken, gives a start error that names it
// within a few seconds instead of holding the start.
TEST(Job, AKeeperThatGivesNoReportIsNamedInTheStartError) {
    struct Case {
        const char* name;
        const char* script;
        const char* error;  // after "the process keeper PATH "
    } cases[] = {
        {"one that sleeps", "exec sleep 1000", "did not start the program in time"},
        {"one that stops itself", "kill -STOP $$", "did not start the program in time"},
        {"one that ends at once", "exit 0", "ended without starting the program"},
    };
    std::vector<std::unique_ptr<CopiedBinary>> copies;
    std::vector<tavrel::Result<ChildProcess>> started;
    // All at once, with one limit: each takes the keeper's whole time limit.
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    for (const auto& c : cases) {
        copies.push_back(std::make_unique<CopiedBinary>(std::to_string(copies.size())));
        copies.back()->use_keeper_script(c.script);
        started.push_back(start_helper({"--helper=job-spawn"}, copies.back()->binary()));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto run = finish_helper(std::move(started[i]), deadline);
        const long keeper = copies[i]->script_keeper_pid();
        if (keeper > 0 && helper::alive(keeper)) ::kill(-static_cast<pid_t>(keeper), SIGKILL);
        EXPECT_TRUE(run.ended) << what_became_of(run);
        EXPECT_EQ(run.out, "the process keeper " + copies[i]->keeper().string() + " " + cases[i].error + "\n")
            << what_became_of(run);
    }
}

// A stopped keeper cannot answer the kill of its child: the wait after the
// kill still ends, with the child killed. When the shell ends, the system
// itself resumes the keeper, whose group is then orphaned, so it ends the
// child.
TEST(Job, AStoppedKeeperHoldsNeitherTheKillNorTheEnd) {
    for (const std::string how : {"kill", "exit"}) {
        SCOPED_TRACE(how);
        const auto run = run_helper({"--helper=stopped-keeper", how});
        const auto pids = numbers_in(run.out);
        const bool gone = pids.size() == 2 && helper::wait_gone(pids[0]);
        // The keeper's group holds the child; a stopped process ends only by SIGKILL.
        if (pids.size() == 2 && helper::alive(pids[1])) ::kill(-static_cast<pid_t>(pids[1]), SIGKILL);
        end_those_alive(pids);
        if (!run.ended || pids.size() != 2) {
            ADD_FAILURE() << what_became_of(run);
            continue;
        }
        EXPECT_TRUE(gone) << "the child " << pids[0] << " outlived the stopped keeper's wait or end";
        if (how == "kill") {
            EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), "signal: 9\n");
        }
    }
}

// A keeper killed outright hands its orphans to the shell, which ends them
// when it ends; each one it kills hands over its own child in turn, down a
// line longer than any fixed number of rounds.
TEST(Job, OrphansOfAKeeperThatDiedEndWithTheShell) {
    const auto run = run_helper({"--helper=keeper-dies-first", "8"});
    const auto pids = numbers_in(run.out);
    std::vector<long> left;
    tavrel::test::eventually(20s, [&] {
        left.clear();
        for (long pid : pids)
            if (helper::alive(pid)) left.push_back(pid);
        return left.empty();
    });
    end_those_alive(pids);
    ASSERT_TRUE(run.ended) << what_became_of(run);
    EXPECT_EQ(run.status, "exit code: 0");
    EXPECT_EQ(pids.size(), 8u) << what_became_of(run);
    EXPECT_EQ(testing::PrintToString(left), "{}") << "still running after the shell ended";
}

// The keeper needs no set-up from the shell: started by any program, with
// no signal blocked, it reports its child's end and then ends.
TEST(Keeper, StartedByAnotherProgramReportsItsChildAndEnds) {
    const std::string keeper = (std::filesystem::path(helper::self_path()).parent_path() / "tavrel-keeper").string();
    int error_pipe[2], report_pipe[2], input_pipe[2];
    ASSERT_EQ(::pipe(error_pipe), 0);
    ASSERT_EQ(::pipe(report_pipe), 0);
    ASSERT_EQ(::pipe2(input_pipe, O_CLOEXEC), 0);
    const std::string shell = std::to_string(::getpid()), error_fd = std::to_string(error_pipe[1]),
                      report_fd = std::to_string(report_pipe[1]);
    // The child ends when its input does, so it ends while the keeper waits.
    const char* args[] = {keeper.c_str(), shell.c_str(), error_fd.c_str(), report_fd.c_str(), "", "1", "/bin/sh",
                          "--", "sh", "-c", "read line; exit 3", nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(input_pipe[0], 0);
        ::execv(args[0], const_cast<char* const*>(args));
        ::_exit(127);
    }
    ::close(error_pipe[1]);
    ::close(report_pipe[1]);
    ::close(input_pipe[0]);
    // One limit for the whole exchange.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    auto read_record = [&](std::int32_t& value) {
        pollfd entry{report_pipe[0], POLLIN, 0};
        return ::poll(&entry, 1, std::max<int>(0, static_cast<int>(left().count()))) == 1 &&
               ::read(report_pipe[0], &value, sizeof value) == sizeof value;
    };
    std::int32_t child = 0, status = 0;
    const bool reported = read_record(child);
    // Asleep in its wait for signals before the child's input ends.
    const bool waiting = reported && tavrel::test::eventually(left(), [&] {
                             std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
                             std::string all;
                             std::getline(in, all);
                             const auto paren = all.rfind(')');
                             return paren != std::string::npos && all.substr(paren + 2, 1) == "S";
                         });
    ::close(input_pipe[1]);
    const bool ended_reported = reported && read_record(status);
    int keeper_status = 0;
    const bool keeper_ended =
        tavrel::test::eventually(left(), [&] { return ::waitpid(pid, &keeper_status, WNOHANG) == pid; });
    if (!keeper_ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(error_pipe[0]);
    ::close(report_pipe[0]);
    ASSERT_TRUE(reported) << "the keeper did not report its child";
    EXPECT_TRUE(waiting);
    ASSERT_TRUE(ended_reported) << "the keeper did not report its child's end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_TRUE(keeper_ended) << "the keeper was still running after its child had ended";
}
