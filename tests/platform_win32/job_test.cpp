#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "helper.h"
#include "platform/job.h"
#include "platform/process.h"

using namespace tavrel::platform;

namespace {

struct Ending {
    const char* how;
    std::string status;  // what the helper's own exit status reads
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.how; }

class JobEnding : public testing::TestWithParam<Ending> {};

HANDLE open_process(long pid) {
    return OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                       static_cast<DWORD>(pid));
}

// Sends SIGKILL to a host process: the host's own kill program, started
// through Wine's drive for the host's root. Wine hands the program to the
// host without a process of its own to wait for, so the caller watches the
// target instead.
tavrel::Result<void> host_sigkill(long host_pid) {
    auto killer = spawn({.program = "Z:\\bin\\kill",
                         .args = {"-KILL", std::to_string(host_pid)},
                         .stdout_mode = StdioMode::null_device,
                         .stderr_mode = StdioMode::null_device});
    if (!killer) return tavrel::make_error(killer.error());
    return {};
}

// Ends what a test started, also when it fails halfway.
struct Reaper {
    std::vector<HANDLE> handles;
    ~Reaper() {
        for (HANDLE h : handles) {
            TerminateProcess(h, 0);
            CloseHandle(h);
        }
    }
};

}  // namespace

// However the shell's process ends, the child it started in the job ends
// with it at once; the child that broke away lives on.
TEST_P(JobEnding, EndsTheJobsChildAndSparesTheBreakawayOne) {
    const std::string how = GetParam().how;
    auto job_helper = spawn({.program = helper::self_path(),
                             .args = {"--helper=job", how == "sigkill" ? "hold" : how},
                             .stdout_mode = StdioMode::pipe});
    ASSERT_TRUE(job_helper) << job_helper.error();
    Reaper reaper;
    reaper.handles.push_back(open_process(job_helper->pid()));
    auto out = job_helper->take_stdout();
    // One line: the child, the breakaway child and the helper's host process.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
        auto got = out->read(std::span<char>(&c, 1));
        if (got.bytes == 0) break;
        line += c;
    }
    std::istringstream fields(line);
    long child = 0, breakaway = 0, host = 0;
    fields >> child >> breakaway >> host;
    ASSERT_GT(child, 0) << line;
    ASSERT_GT(breakaway, 0) << line;
    HANDLE child_h = open_process(child);
    HANDLE breakaway_h = open_process(breakaway);
    reaper.handles.push_back(child_h);
    reaper.handles.push_back(breakaway_h);
    ASSERT_NE(child_h, nullptr);
    ASSERT_NE(breakaway_h, nullptr);

    if (how == "sigkill") {
        ASSERT_GT(host, 0) << "the helper's host process number";
        auto killed = host_sigkill(host);
        ASSERT_TRUE(killed) << killed.error();
    } else {
        HANDLE go = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                               helper::go_event_name(static_cast<std::uint32_t>(job_helper->pid())).c_str());
        ASSERT_NE(go, nullptr);
        SetEvent(go);
        CloseHandle(go);
    }
    auto status = job_helper->wait();
    ASSERT_TRUE(status);
    if (!GetParam().status.empty()) {
        EXPECT_EQ(status->text(), GetParam().status);
    }

    EXPECT_EQ(WaitForSingleObject(child_h, 5000), WAIT_OBJECT_0) << "the job's child must end with the job";
    // The same closing of the job has passed by the breakaway child.
    EXPECT_EQ(WaitForSingleObject(breakaway_h, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the breakaway child must outlive the job";
}

INSTANTIATE_TEST_SUITE_P(Ways, JobEnding,
                         testing::Values(Ending{"return", "exit code: 0"}, Ending{"exit_process", "exit code: 1"},
                                         Ending{"terminate", "exit code: 3"},
                                         Ending{"fail_fast", "exit code: 0xc0000409"},
                                         // Whatever Wine reports for a process that vanished.
                                         Ending{"sigkill", ""}),
                         [](const auto& info) { return std::string(info.param.how); });

TEST(Job, MembershipFollowsEnteringTheJob) {
    auto child = spawn({.program = helper::self_path(), .args = {"--helper=in-job"}, .stdout_mode = StdioMode::pipe});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->take_stdout()->read_to_end(), "011\n") << "not in a job before, entered, in a job after";
    EXPECT_TRUE(child->wait()->success());
}
