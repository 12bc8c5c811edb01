// tavrel-keeper SHELL_PID ERROR_FD REPORT_FD FOLDER COUNT PATH... -- ARGS...
//
// Started by tavrel-desktop between itself and each child of its job, never
// by hand. It starts the child (the first of the COUNT candidate PATHs that
// runs, with ARGS, in FOLDER unless that is empty, with this program's
// environment and standard streams), reports the child's number and then its
// wait status on REPORT_FD, and ends once no process of the child's tree is
// left. The shell set it up before the exec: a subreaper with SIGTERM as
// its parent-death signal, in a process group of its own. SIGUSR1 kills the
// child; SIGTERM, SIGINT, SIGHUP and SIGQUIT kill the whole tree. It is a
// program of its own, not a forked copy of the shell, so that it holds no
// share of the shell's memory.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/child_exec.h"
#include "platform/posix/proc_children.h"

extern char** environ;

using namespace tavrel::platform;

namespace {

bool parse_number(const char* text, long& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && out >= 0;
}

[[noreturn]] void usage() {
    static const char text[] = "tavrel-keeper: this program is started by tavrel-desktop, not by hand\n";
    write_all_raw(2, text, sizeof text - 1);
    ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    long shell = 0, error_fd = 0, report_fd = 0, count = 0;
    if (argc < 8 || !parse_number(argv[1], shell) || !parse_number(argv[2], error_fd) ||
        !parse_number(argv[3], report_fd) || !parse_number(argv[5], count) || count < 1 || count > argc - 8 ||
        std::strcmp(argv[6 + count], "--") != 0 || 7 + count >= argc)
        usage();
    const char* folder = argv[4][0] != '\0' ? argv[4] : nullptr;
    // The candidate list ends where "--" stood.
    argv[6 + count] = nullptr;
    char* const* candidates = argv + 6;
    char* const* child_args = argv + 7 + count;

    // Whoever started it, its signals are waited for, never delivered: an
    // unblocked SIGCHLD at its default action is dropped, and the child's end
    // would never be seen. An ignored SIGCHLD, which an exec keeps, would
    // even let the system reap the child unseen.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    default_signal_actions();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The shell may have died between the fork and this exec.
    if (::getppid() != static_cast<pid_t>(shell)) ::_exit(127);
    // Only the child's exec may close the error pipe; this side is closed
    // below.
    ::fcntl(static_cast<int>(error_fd), F_SETFD, FD_CLOEXEC);
    ::fcntl(static_cast<int>(report_fd), F_SETFD, FD_CLOEXEC);

    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) write_errno_and_exit(static_cast<int>(error_fd), errno);
    if (child == 0) {
        ::close(static_cast<int>(report_fd));
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) write_errno_and_exit(static_cast<int>(error_fd), errno);
        if (::getppid() != self) ::_exit(127);
        exec_program(candidates, child_args, environ, folder, static_cast<int>(error_fd));
    }
    const std::int32_t number = child;
    write_all_raw(static_cast<int>(report_fd), &number, sizeof number);
    // The keeper holds none of the child's streams, so their readers see
    // their end when the tree's processes close them.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    int keep[1] = {static_cast<int>(report_fd)};
    close_all_but(keep, 1);

    bool child_reported = false;
    auto reap = [&](int options) -> bool {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, options);
        if (ended < 0 && errno == ECHILD) ::_exit(0);  // nothing of the tree is left
        if (ended == child && !child_reported) {
            const std::int32_t raw = status;
            write_all_raw(static_cast<int>(report_fd), &raw, sizeof raw);
            child_reported = true;
        }
        return ended > 0;
    };
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&wanted, sig);
    for (;;) {
        while (reap(WNOHANG)) {
        }
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&wanted, &info);
        if (sig == SIGUSR1) {
            // The shell's kill of the child: safe here, where the child's
            // number cannot be reused before this process waits for it.
            if (!child_reported) ::kill(child, SIGKILL);
        } else if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) {
            // Each killed process hands its own children to this one; the
            // rounds go on until the last of the tree is gone.
            for (;;) {
                for_each_child([](const ProcStat& st) {
                    if (st.state != 'Z') ::kill(st.pid, SIGKILL);
                });
                reap(0);
            }
        }
    }
}
