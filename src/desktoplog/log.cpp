#include "desktoplog/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace tavrel {
namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The log's lock. An entry holds it for one write call, about a microsecond,
// so a waiter first spins briefly, as the kernel's own file lock does, before
// it sleeps: sleeping and waking for every entry would cost more than the
// write itself when several threads log at once.
class SpinThenWaitLock {
public:
    void lock() noexcept {
        for (int i = 0; i < 1000; ++i) {
            if (state_.load(std::memory_order_relaxed) == 0) {
                int expected = 0;
                if (state_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
            }
            cpu_relax();
        }
        // 2: locked, and someone may sleep on it.
        int c = state_.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            state_.wait(2, std::memory_order_relaxed);
            c = state_.exchange(2, std::memory_order_acquire);
        }
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    std::atomic<int> state_{0};
};

}  // namespace

// One lock around an optional open file. The lock remembers its holder: a
// thread that crashes while writing an entry reports the crash through the
// same log, and must then drop its line instead of waiting for itself.
class LogFile {
public:
    explicit LogFile(int fd) : fd_(fd) {}
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write_entry(std::string_view tag, std::string_view message) noexcept {
        const pthread_t self = pthread_self();
        if (held_.load(std::memory_order_acquire) && pthread_equal(holder_.load(std::memory_order_relaxed), self))
            return;
        if (fd_ < 0) return;
        // The entry is put together before the lock is taken, in a buffer of
        // this thread, so the lock covers the write call alone.
        thread_local char scratch[4096];
        const std::size_t size = tag.size() + message.size() + 4;
        iovec parts[5] = {
            {const_cast<char*>("["), 1},
            {const_cast<char*>(tag.data()), tag.size()},
            {const_cast<char*>("] "), 2},
            {const_cast<char*>(message.data()), message.size()},
            {const_cast<char*>("\n"), 1},
        };
        iovec* iov = parts;
        int count = 5;
        if (size <= sizeof scratch) {
            char* p = scratch;
            *p++ = '[';
            p = std::copy(tag.begin(), tag.end(), p);
            *p++ = ']';
            *p++ = ' ';
            p = std::copy(message.begin(), message.end(), p);
            *p++ = '\n';
            parts[0] = {scratch, size};
            count = 1;
        }
        lock_.lock();
        holder_.store(self, std::memory_order_relaxed);
        held_.store(true, std::memory_order_release);
        write_all(iov, count);
        held_.store(false, std::memory_order_release);
        lock_.unlock();
    }

private:
    // One write call per entry, with no buffer that outlives it; a short
    // write is completed while the lock is still held, so entries never mix.
    void write_all(iovec* iov, int count) noexcept {
        while (count > 0) {
            const ssize_t n = ::writev(fd_, iov, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the line is lost; the next one is tried again
            }
            auto left = static_cast<std::size_t>(n);
            while (count > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                ++iov;
                --count;
            }
            if (count > 0) {
                iov->iov_base = static_cast<char*>(iov->iov_base) + left;
                iov->iov_len -= left;
            }
        }
    }

    SpinThenWaitLock lock_;
    std::atomic<bool> held_{false};
    std::atomic<pthread_t> holder_{};
    int fd_;
};

void log_line(const LogHandle& handle, std::string_view tag, std::string_view message) {
    if (handle) handle->write_entry(tag, message);
}

LogHandle open_log_handle(const std::filesystem::path& path) {
    // Appending only, created when missing, what is there kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return std::make_shared<LogFile>(fd);
}

namespace {
std::atomic<const DesktopLog*> g_desktop_log{nullptr};
std::once_flag g_desktop_log_once;
}  // namespace

const DesktopLog* desktop_log() { return g_desktop_log.load(std::memory_order_acquire); }

void set_desktop_log(DesktopLog log) {
    std::call_once(g_desktop_log_once, [&] {
        // Lives to the end of the process: readers hold no lock.
        g_desktop_log.store(new DesktopLog(std::move(log)), std::memory_order_release);
    });
}

std::optional<LogHandle> current_log() {
    if (const DesktopLog* log = desktop_log()) return log->file;
    return std::nullopt;
}

}  // namespace tavrel
