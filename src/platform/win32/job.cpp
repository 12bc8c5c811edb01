#include "platform/job.h"

#include <windows.h>

#include <atomic>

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

}  // namespace tavrel::platform
