#include "platform/fail_fast.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/job.h"

namespace tavrel::platform {

void fail_fast() noexcept {
    kill_job_processes();
    // The default action, not a handler of ours: the abort is the end.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGABRT, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGABRT);
    ::kill(::getpid(), SIGABRT);
    ::_exit(134);
}

void exit_process(int code) noexcept {
    // Ending the job takes a moment, in which other threads see its
    // processes end and may take that for a failure of their own.
    if (!begin_process_end()) wait_for_process_end();
    std::fflush(nullptr);
    kill_job_processes();
    ::_exit(code);
}

}  // namespace tavrel::platform
