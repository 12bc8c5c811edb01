/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a pipe so that a thread can wait for the session
 * to end with ordinary blocking calls. The handler writes one byte per signal to the write end.
 * watch_session_end_signals sets this up once and hands out the read end, which
 * wait_session_end_signal drains.
 */
#include "platform/session_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <unistd.h>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

// Write end of the pipe, stored before any handler is installed so the handler never writes to -1.
int g_write_end = -1;

void on_signal(int signal) {
    const int saved = errno;
    const char byte = char(signal);
    // Only async-signal-safe work here; a full pipe already wakes the loop.
    [[maybe_unused]] auto written = ::write(g_write_end, &byte, 1);
    errno = saved;
}

}  // namespace

Result<int> watch_session_end_signals() {
    static std::once_flag once;
    static int read_end = -1;
    static std::string failure;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            failure = "pipe: " + last_os_error_text();
            return;
        }
        g_write_end = fds[1];
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction before {};
            // A signal that was already ignored, as under nohup, stays ignored.
            if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
            if (::sigaction(signal, &action, nullptr) != 0) {
                failure = "sigaction: " + last_os_error_text();
                return;
            }
        }
        read_end = fds[0];
    });
    if (read_end < 0) return make_error(failure);
    return read_end;
}

int wait_session_end_signal(int fd) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return 1;
        char buffer[64];
        int got = 0;
        // Reads until the non-blocking pipe is empty, so several signals make one wake-up that
        // returns their byte count; a poll failure other than EINTR returns 1.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got += int(n);
        if (got > 0) return got;
    }
}

}  // namespace tavrel::platform
