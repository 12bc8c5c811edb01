#include "desktoplog/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/file.h"

namespace tavrel {
namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The log's lock. An entry holds it for one write call, a microsecond or
// two, so a waiter spins on it, reading only, until it is free, and sleeps
// only when the holder takes unusually long (a stalled disk). The holder makes
// the wake-up call only when someone sleeps: with several threads logging at
// once, a sleep and a wake-up for every entry would cost more than the write.
class LogLock {
public:
    void lock() noexcept {
        if (try_lock()) return;
        for (int i = 0; i < kSpins; ++i) {
            cpu_relax();
            if (try_lock()) return;
        }
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (locked_.exchange(1, std::memory_order_seq_cst) != 0) locked_.wait(1, std::memory_order_relaxed);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        locked_.store(0, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) locked_.notify_one();
    }

private:
    // Some tens of microseconds, many times one write.
    static constexpr int kSpins = 2000;

    bool try_lock() noexcept {
        return locked_.load(std::memory_order_relaxed) == 0 && locked_.exchange(1, std::memory_order_acquire) == 0;
    }

    std::atomic<int> locked_{0};
    std::atomic<int> sleepers_{0};
};

}  // namespace

// One lock around an optional open file. The lock remembers its holder: a
// thread that crashes while writing an entry reports the crash through the
// same log, and must then drop its line instead of waiting for itself.
class LogFile {
public:
    explicit LogFile(std::optional<platform::AppendFile> file) : file_(std::move(file)) {}

    void write_entry(std::string_view tag, std::string_view message) noexcept {
        if (!file_) return;
        const std::thread::id self = std::this_thread::get_id();
        if (holder_.load(std::memory_order_acquire) == self) return;
        // The entry is put together before the lock is taken, in a buffer of
        // this thread, so the lock covers the write call alone.
        thread_local char scratch[4096];
        const std::size_t size = tag.size() + message.size() + 4;
        std::string_view parts[5] = {"[", tag, "] ", message, "\n"};
        std::span<const std::string_view> entry(parts);
        if (size <= sizeof scratch) {
            char* p = scratch;
            *p++ = '[';
            p = std::copy(tag.begin(), tag.end(), p);
            *p++ = ']';
            *p++ = ' ';
            p = std::copy(message.begin(), message.end(), p);
            *p++ = '\n';
            parts[0] = std::string_view(scratch, size);
            entry = entry.first(1);
        }
        // One write call per entry, and no buffer that outlives it; a short
        // write is completed under the same lock, so entries never mix. A
        // failed write loses this line only.
        lock_.lock();
        holder_.store(self, std::memory_order_release);
        (void)file_->write_all(entry);
        holder_.store(std::thread::id(), std::memory_order_release);
        lock_.unlock();
    }

private:
    LogLock lock_;
    std::atomic<std::thread::id> holder_{};
    std::optional<platform::AppendFile> file_;
};

void log_line(const LogHandle& handle, std::string_view tag, std::string_view message) {
    if (handle) handle->write_entry(tag, message);
}

LogHandle open_log_handle(const std::filesystem::path& path) {
    return std::make_shared<LogFile>(platform::AppendFile::open(path));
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
