#include "platform/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os_error.h"
#include "platform/posix/job_registry.h"
#include "platform/posix/proc_children.h"

namespace tavrel::platform {
namespace {

constexpr int kSlots = 1024;
constexpr long kOrphanEndLimitSeconds = 5;

// A set of process ids in fixed slots; 0 marks a free slot.
class PidTable {
public:
    void add(pid_t pid) noexcept {
        for (auto& slot : slots_) {
            pid_t expected = 0;
            if (slot.compare_exchange_strong(expected, pid)) return;
        }
        // Full: the process is still ended by its death signal.
    }
    void remove(pid_t pid) noexcept {
        for (auto& slot : slots_) {
            pid_t expected = pid;
            if (slot.compare_exchange_strong(expected, 0)) return;
        }
    }
    bool contains(pid_t pid) const noexcept {
        for (const auto& slot : slots_)
            if (slot.load() == pid) return true;
        return false;
    }
    template <class F>
    void for_each(F&& f) const noexcept {
        for (const auto& slot : slots_) {
            const pid_t pid = slot.load();
            if (pid != 0) f(pid);
        }
    }

private:
    std::atomic<pid_t> slots_[kSlots]{};
};

std::atomic<bool> g_active{false};
// A forked copy that ends with exit() must not end its parent's children.
std::atomic<pid_t> g_job_pid{0};
PidTable g_groups;    // process groups of started children
PidTable g_owned;     // children some ChildProcess will wait for
PidTable g_detached;  // processes that break away from the job

void kill_at_exit() { kill_job_processes(); }

}  // namespace

namespace job {

bool active() noexcept { return g_active.load() && g_job_pid.load() == ::getpid(); }

void remember_child(pid_t pid) noexcept {
    g_groups.add(pid);
    g_owned.add(pid);
}

void child_reaped(pid_t pid) noexcept {
    g_owned.remove(pid);
    // The group number may only be forgotten once no process is left in it;
    // until then it cannot be given to another group.
    if (::kill(-pid, 0) != 0 && errno == ESRCH) g_groups.remove(pid);
}

void child_disowned(pid_t pid) noexcept { g_owned.remove(pid); }

void remember_detached(pid_t pid) noexcept { g_detached.add(pid); }

void reap_orphans() noexcept {
    if (!active()) return;
    siginfo_t info{};
    // A cheap look first: the scan runs only when some child has ended.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    for_each_child([](const ProcStat& st) {
        if (st.state != 'Z' || g_owned.contains(st.pid)) return;
        // Only processes of the job's own groups or its detached ones: other
        // children (those of the GUI toolkit, for one) are waited for by
        // their own code.
        if (g_groups.contains(st.pgrp) || g_detached.contains(st.pid)) {
            ::waitpid(st.pid, nullptr, WNOHANG);
            g_detached.remove(st.pid);
            if (st.pgrp == st.pid) child_reaped(st.pid);
        }
    });
}

}  // namespace job

Result<void> enter_kill_on_close_job() {
    if (job::active()) return {};
    // As a subreaper the shell adopts the orphans of its descendants instead
    // of init, so it can still end them when it ends.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        return make_error(last_os_error_text());
    }
    g_job_pid.store(::getpid());
    std::atexit(kill_at_exit);
    g_active.store(true);
    return {};
}

bool is_process_in_job() { return job::active(); }

void kill_job_processes() noexcept {
    if (!job::active()) return;
    // Each child of the job runs under a keeper whose group number is its
    // own: asked to end, the keeper ends its child's whole tree. A keeper
    // that is gone leaves at most its group behind.
    g_groups.for_each([](pid_t group) {
        if (::kill(group, SIGTERM) != 0) ::kill(-group, SIGKILL);
    });
    // Orphans this process adopted from a keeper killed outright. Each one
    // killed hands its own children to this process only once all its
    // threads have ended (its first thread can show as a zombie before), so
    // the rounds go on until every one is a zombie of one thread, not until a
    // round kills nothing. A process that cannot die (stuck in the kernel)
    // holds them no longer than the limit.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        bool unsettled = false;
        for_each_child([&unsettled](const ProcStat& st) {
            if (g_detached.contains(st.pid) || g_groups.contains(st.pid)) return;
            const bool ended = st.state == 'Z' || st.state == 'X';
            if (ended && st.threads <= 1) return;
            unsettled = true;
            if (!ended) ::kill(st.pid, SIGKILL);
        });
        if (!unsettled) break;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= kOrphanEndLimitSeconds) break;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

bool end_job_processes(std::chrono::milliseconds limit) noexcept {
    if (!job::active()) return true;
    kill_job_processes();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool left = false;
        g_groups.for_each([&left](pid_t group) {
            // The keeper is this process's child: its end is collected
            // here, so its number stays taken until then.
            ::waitpid(group, nullptr, WNOHANG);
            if (::kill(-group, 0) == 0 || ::kill(group, 0) == 0) {
                left = true;
            } else {
                g_groups.remove(group);
                g_owned.remove(group);
            }
        });
        if (!left) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace tavrel::platform
