#include "platform/std_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <csignal>
#include <fcntl.h>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace tavrel::platform {

namespace {

// A write to a pipe without a reader raises SIGPIPE, whose default action
// ends the whole shell. Blocking it around the write makes the write fail
// with EPIPE instead; a SIGPIPE that this write left pending is consumed so
// that it cannot reach the thread once the mask is restored.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

}  // namespace

bool write_std_stream(StdStream stream, std::string_view bytes) {
    const int fd = stream == StdStream::error ? STDERR_FILENO : STDOUT_FILENO;
    SigpipeBlock block;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_std_stream_now(StdStream stream, std::string_view bytes) {
    const int fd = stream == StdStream::error ? STDERR_FILENO : STDOUT_FILENO;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // The descriptor is shared with whoever started the shell, so it cannot
    // be switched to non-blocking. A socket takes a per-call flag; anything
    // else is asked with a zero-time poll before each piece: a pipe that
    // reports room takes PIPE_BUF bytes whole, and a regular file is always
    // ready.
    const bool socket = S_ISSOCK(st.st_mode);
    SigpipeBlock block;
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
        ssize_t n;
        if (socket) {
            n = ::send(fd, bytes.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            pollfd ready{fd, POLLOUT, 0};
            const int r = ::poll(&ready, 1, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || (ready.revents & POLLOUT) == 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return false;
            n = ::write(fd, bytes.data(), piece);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void attach_missing_std_streams() {
    // open() takes the lowest free number, so going in order fills each gap.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace tavrel::platform
