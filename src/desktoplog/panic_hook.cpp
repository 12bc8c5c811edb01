#include "desktoplog/panic_hook.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "desktoplog/log.h"
#include "desktoplog/report.h"
#include "platform/fail_fast.h"
#include "platform/fatal_signal.h"
#include "platform/std_stream.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

std::atomic<PanicHook*> g_hook{nullptr};
thread_local bool t_panicking = false;

void default_hook(const PanicInfo& info) {
    if (info.lines_written) return;
    const std::string text = "[tavrel] panic on thread " + info.struck_thread.value_or(platform::current_thread_name()) + " at " +
                             panic_place(info) + ": " + info.message.value_or("a panic without a message") + "\n";
    (void)platform::write_std_stream_now(platform::StdStream::error, text);
}


void on_terminate() {
    PanicInfo info;
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            info.message = x.what();
        } catch (const std::string& s) {
            info.message = s;
        } catch (const char* s) {
            info.message = s ? std::string(s) : std::string();
        } catch (...) {
        }
    }
    raise_panic(info);
}

// A text put together in a buffer of fixed size; what does not fit is cut.
// Nothing here allocates.
class FixedText {
public:
    FixedText& operator<<(std::string_view part) noexcept {
        const std::size_t n = std::min(part.size(), sizeof buffer_ - size_);
        std::memcpy(buffer_ + size_, part.data(), n);
        size_ += n;
        return *this;
    }
    std::string_view view() const noexcept { return {buffer_, size_}; }

private:
    char buffer_[1024];
    std::size_t size_ = 0;
};

// The fatal signal may have struck inside the allocator, or while another
// thread holds its lock: the two lines a user and a log reader need most go
// out first, from buffers on this stack, before any step that allocates.
void write_fatal_signal_lines(std::string_view description) noexcept {
    const std::string_view thread = platform::current_thread_name_view();
    FixedText err;
    err << "[tavrel] panic on thread " << thread << " at an unknown place: " << description << "\n";
    (void)platform::write_std_stream_now(platform::StdStream::error, err.view());
    // The crash report logs this line once the desktop log is set.
    if (const DesktopLog* log = desktop_log()) {
        FixedText line;
        line << "START FAILED: " << crash_text_prefix() << description << " (at an unknown place, thread " << thread
             << ")";
        log_line(log->file, "shell", line.view());
    }
}

// The fatal signal whose report runs, as noted on the thread it struck;
// the report itself runs on another thread (install_fatal_signal_handler).
struct Struck {
    std::atomic<bool> noted{false};
    const char* description = nullptr;
    char thread[64] = {};
    std::size_t thread_size = 0;
    int reports_under_way = 0;
};
Struck g_struck;

// On the struck thread, in the signal handler: nothing here allocates.
void on_fatal_signal(const char* description) {
    // A fault inside the hooks themselves only ends the process.
    if (t_panicking) platform::fail_fast();
    log_writer_stopped_here();
    write_fatal_signal_lines(description);
    if (g_struck.noted.exchange(true)) return;
    g_struck.description = description;
    const std::string_view thread = platform::current_thread_name_view();
    g_struck.thread_size = std::min(thread.size(), sizeof g_struck.thread);
    std::memcpy(g_struck.thread, thread.data(), g_struck.thread_size);
    g_struck.reports_under_way = reports_under_way_on_this_thread();
}

void report_fatal_signal(const char* description) {
    PanicInfo info;
    info.message = description;
    info.lines_written = true;
    if (g_struck.noted.load()) {
        info.message = g_struck.description;
        info.struck_thread = std::string(g_struck.thread, g_struck.thread_size);
        info.reports_on_struck_thread = g_struck.reports_under_way;
    }
    raise_panic(info);
}

}  // namespace

PanicHook take_panic_hook() {
    if (PanicHook* hook = g_hook.load()) return *hook;
    return default_hook;
}

void set_panic_hook(PanicHook hook) {
    // The old hook is kept alive: another thread may be running it.
    g_hook.store(new PanicHook(std::move(hook)));
}

void install_panic_sources() {
    std::set_terminate(on_terminate);
    platform::install_fatal_signal_handler(on_fatal_signal, report_fatal_signal);
}

std::string panic_place(const PanicInfo& info) {
    if (!info.file) return "an unknown place";
    return *info.file + ":" + std::to_string(info.line);
}

void raise_panic(const PanicInfo& info) noexcept {
    // A panic inside the hook itself ends the process at once.
    if (t_panicking) platform::fail_fast();
    t_panicking = true;
    try {
        take_panic_hook()(info);
    } catch (...) {
    }
    platform::fail_fast();
}

void panic(std::string_view message, std::source_location where) {
    PanicInfo info;
    info.message = std::string(message);
    info.file = where.file_name();
    info.line = where.line();
    raise_panic(info);
}

}  // namespace tavrel
