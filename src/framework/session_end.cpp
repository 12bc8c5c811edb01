/*
 * Runs a detached watch thread, started at most once per process, that waits on the platform's
 * session-end signals. Each wait's count goes to the handler stored under g_lock, which
 * on_session_end can replace at any time. While no handler is set, a signal ends the process with
 * code 0.
 */
#include "framework/session_end.h"

#include <mutex>

#include "framework/message_output.h"
#include "platform/fail_fast.h"
#include "platform/session_signals.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

std::mutex g_lock;
std::function<void(int)> g_handler;

void session_ended(int count) {
    std::function<void(int)> handler;
    {
        std::lock_guard guard(g_lock);
        // The handler is copied out so it runs without the lock held, and on_session_end never
        // waits for a long call to finish.
        handler = g_handler;
    }
    if (!handler) platform::exit_process(0);
    handler(count);
}

}  // namespace

void watch_session_end() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto fd = platform::watch_session_end_signals();
        if (!fd) {
            print_error_line("the session's end signals cannot be watched: " + fd.error());
            return;
        }
        auto watcher = platform::start_detached_thread([read_end = *fd] {
            for (;;) {
                session_ended(platform::wait_session_end_signal(read_end));
            }
        });
        if (!watcher) print_error_line("the session's end signals cannot be watched: " + watcher.error());
    });
}

void on_session_end(std::function<void(int count)> handler) {
    std::lock_guard guard(g_lock);
    g_handler = std::move(handler);
}

}  // namespace tavrel
