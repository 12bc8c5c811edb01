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

namespace {

// A terminal or a pipe opened anew through /proc, as a file description of
// this process's own that may be non-blocking: a terminal whose reader has
// stopped still says it can take more and then blocks the write, and two
// threads may both be told of the same room in a pipe. -1 where the stream
// is something else or cannot be opened so (a pipe without reader, no /proc).
int open_own_nonblocking(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || ::isatty(fd) == 1)) return -1;
    // The first write may come from a crash inside the allocator: the path
    // is made without allocating.
    char path[] = "/proc/self/fd/0";
    path[sizeof path - 2] = static_cast<char>('0' + fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return -1;
    // Still the same stream, not whatever the name leads to by now.
    struct stat opened {};
    if (::fstat(own, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(own);
        return -1;
    }
    return own;
}

bool write_nonblocking(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), PIPE_BUF);
        const ssize_t n = ::write(fd, bytes.data(), piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Opened once, by prepare_std_streams before anything can crash: the
// program never moves its standard streams.
int own_nonblocking(StdStream stream) {
    static const int own_output = open_own_nonblocking(STDOUT_FILENO);
    static const int own_error = open_own_nonblocking(STDERR_FILENO);
    return stream == StdStream::error ? own_error : own_output;
}

}  // namespace

bool write_std_stream_now(StdStream stream, std::string_view bytes) {
    const int fd = stream == StdStream::error ? STDERR_FILENO : STDOUT_FILENO;
    const int own = own_nonblocking(stream);
    if (own >= 0) {
        SigpipeBlock block;
        return write_nonblocking(own, bytes);
    }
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

void prepare_std_streams() {
    // open() takes the lowest free number, so going in order fills each gap.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    // Nothing is ever queued here: every write goes out at once or not at
    // all, so the program's ends have nothing to drain.
    (void)own_nonblocking(StdStream::output);
    (void)own_nonblocking(StdStream::error);
}

}  // namespace tavrel::platform
