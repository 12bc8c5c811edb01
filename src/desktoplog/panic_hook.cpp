#include "desktoplog/panic_hook.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "desktoplog/report.h"
#include "platform/fail_fast.h"
#include "platform/fatal_signal.h"
#include "platform/std_stream.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

void default_hook(const PanicInfo& info) {
    const std::string text = "[tavrel] panic on thread " + platform::current_thread_name() + " at " +
                             panic_place(info) + ": " + info.message.value_or("a panic without a message") + "\n";
    (void)platform::write_std_stream(platform::StdStream::error, text);
}

std::atomic<PanicHook*> g_hook{nullptr};
thread_local bool t_panicking = false;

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

void on_fatal_signal(const char* description) {
    PanicInfo info;
    info.message = description;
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
    platform::install_fatal_signal_handler(on_fatal_signal);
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
