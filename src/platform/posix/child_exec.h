#pragma once
// The steps between fork and exec that the shell and its keeper program
// share. Only async-signal-safe calls: the forking process may have had
// other threads.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrel::platform {

[[noreturn]] inline void write_errno_and_exit(int fd, int code) {
    const int e = code;
    ssize_t ignored = ::write(fd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

// Every signal back to its default action: a signal ignored by the parent
// would otherwise stay ignored, and a blocked one could not be waited for.
inline void default_signal_actions() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

inline void write_all_raw(int fd, const void* data, std::size_t size) noexcept {
    const char* c = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, c, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        c += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Closes every descriptor from 3 up that is not in `keep`.
inline void close_all_but(int* keep, int count) noexcept {
    // Sorted, so the gaps between them can be closed range by range.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
    unsigned from = 3;
    auto close_range = [](unsigned lo, unsigned hi) {
        if (lo > hi) return;
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, lo, hi, 0U) == 0) return;
#endif
        for (unsigned fd = lo; fd <= hi && fd < 65536; ++fd) ::close(static_cast<int>(fd));
    };
    for (int i = 0; i < count; ++i) {
        if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < from) continue;
        close_range(from, static_cast<unsigned>(keep[i]) - 1);
        from = static_cast<unsigned>(keep[i]) + 1;
    }
    close_range(from, ~0U);
}

// The program's last steps: its folder, then the first candidate path that
// starts. On failure the error number goes to `error_fd`.
[[noreturn]] inline void exec_program(const char* const* candidates, char* const* argv, char* const* envp,
                                      const char* cwd, int error_fd) {
#ifdef SYS_close_range
    // Descriptors that some library opened without close-on-exec must not
    // leak into the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    if (cwd != nullptr && ::chdir(cwd) != 0) write_errno_and_exit(error_fd, errno);
    int error = ENOENT;
    for (const char* const* candidate = candidates; *candidate != nullptr; ++candidate) {
        ::execve(*candidate, argv, envp);
        // As a shell's search does: a found but refused file is the error to
        // report, unless a later one starts.
        if (errno != ENOENT && errno != ENOTDIR) error = errno;
        if (error == ENOEXEC) break;
    }
    write_errno_and_exit(error_fd, error);
}

}  // namespace tavrel::platform
