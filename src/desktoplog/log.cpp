#include "desktoplog/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/address_wait.h"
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

// The log's lock. An entry holds it for one write call, about a microsecond,
// so a waiter first spins briefly, as the kernel's own file lock does, before
// it sleeps: sleeping and waking for every entry would cost more than the
// write itself when several threads log at once. It sleeps on the system's
// own wait on the word, which never misses its wake-up.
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
            platform::wait_while_equal(state_, 2);
            c = state_.exchange(2, std::memory_order_acquire);
        }
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) platform::wake_one_waiter(state_);
    }

private:
    std::atomic<int> state_{0};
};

// The thread that a fatal signal stopped, which never releases a lock.
std::atomic<std::thread::id> g_stopped_writer{};

}  // namespace

void log_writer_stopped_here() noexcept { g_stopped_writer.store(std::this_thread::get_id()); }

// One lock around an optional open file. The lock remembers its holder: a
// thread that crashes while writing an entry reports the crash through the
// same log, and must then drop its line instead of waiting for itself.
class LogFile {
public:
    explicit LogFile(std::optional<platform::AppendFile> file) : file_(std::move(file)) {}

    bool is_open() const noexcept { return file_.has_value(); }

    void write_entry(std::string_view tag, std::string_view message) noexcept {
        if (!file_) return;
        const std::thread::id self = std::this_thread::get_id();
        const std::thread::id holder = holder_.load(std::memory_order_acquire);
        if (holder == self) return;
        if (holder != std::thread::id() && holder == g_stopped_writer.load()) return;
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
    SpinThenWaitLock lock_;
    std::atomic<std::thread::id> holder_{};
    std::optional<platform::AppendFile> file_;
};

void log_line(const LogHandle& handle, std::string_view tag, std::string_view message) {
    if (handle) handle->write_entry(tag, message);
}

LogHandle open_log_handle(const std::filesystem::path& path) {
    auto file = platform::AppendFile::open(path);
    // Another copy's start prunes the logs folder: the mark keeps it from
    // deleting the file this one still writes.
    if (file) (void)file->mark_in_use();
    return std::make_shared<LogFile>(std::move(file));
}

bool log_file_open(const LogHandle& handle) { return handle && handle->is_open(); }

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
