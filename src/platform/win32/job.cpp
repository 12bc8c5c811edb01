#include "platform/job.h"

#include <windows.h>

#include <atomic>
#include <chrono>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

// Never closed: the system closes it when the process ends, and closing the
// job's last handle ends every process still in it.
std::atomic<HANDLE> g_shell_job{nullptr};

}  // namespace

Result<void> enter_kill_on_close_job() {
    if (g_shell_job.load() != nullptr) return {};
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return make_error(last_os_error_text());
    // Only these two flags: no time, memory, process-count or scheduling limit.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    static_assert((JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0x2800);
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        const DWORD error = GetLastError();
        CloseHandle(job);
        return make_error(os_error_text(static_cast<int>(error)));
    }
    g_shell_job.store(job);
    return {};
}

bool is_process_in_job() {
    BOOL in_job = FALSE;
    return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// The job ends its processes by itself when this process ends, however it
// ends; there is nothing to do beforehand.
void kill_job_processes() noexcept {}

bool end_job_processes(std::chrono::milliseconds limit) noexcept {
    HANDLE job = g_shell_job.load();
    if (job == nullptr) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const DWORD self = GetCurrentProcessId();
    for (;;) {
        // The job's members but this process: the job itself cannot be
        // terminated, as this process is in it.
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST list;
            ULONG_PTR more[1023];
        } ids{};
        if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return false;
        bool left = false;
        for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
            const auto pid = static_cast<DWORD>(ids.list.ProcessIdList[i]);
            if (pid == self) continue;
            HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
            if (process == nullptr) continue;
            TerminateProcess(process, 1);
            if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) left = true;
            CloseHandle(process);
        }
        if (!left) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(10);
    }
}

}  // namespace tavrel::platform
