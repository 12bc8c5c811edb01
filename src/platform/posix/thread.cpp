#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/fatal_signal.h"
#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

std::atomic<pthread_t> g_main_thread{};
std::atomic<bool> g_main_marked{false};
// The crash path reads the name on any thread, also inside a crashed
// allocator: the first use of a thread_local with a destructor registers
// that destructor, which allocates. So readers see only a plain pointer,
// and the string that owns the name exists only once a thread is named.
thread_local const std::string* t_name = nullptr;

struct OwnedName {
    std::string text;
    ~OwnedName() { t_name = nullptr; }
};

struct Start {
    std::function<void()> body;
};

void* trampoline(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // A stack overflow on this thread must still reach the crash report.
    prepare_thread_for_fatal_signals();
    start->body();
    return nullptr;
}

Result<void> create(std::size_t stack_size, std::function<void()> body, bool detached, pthread_t* out) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0) {
        const int r = pthread_attr_setstacksize(&attr, stack_size);
        if (r != 0) {
            pthread_attr_destroy(&attr);
            return make_error(os_error_text(r));
        }
    }
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new Start{std::move(body)};
    pthread_t thread;
    const int r = pthread_create(&thread, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete start;
        return make_error(os_error_text(r));
    }
    if (out) *out = thread;
    return {};
}

}  // namespace

void mark_main_thread() {
    g_main_thread.store(pthread_self());
    g_main_marked.store(true);
}

void set_thread_name(std::string name) {
    // The system's own name (15 bytes at most) helps debuggers; ours is whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    thread_local OwnedName owned;
    owned.text = std::move(name);
    t_name = &owned.text;
}

std::string current_thread_name() {
    return std::string(current_thread_name_view());
}

std::string_view current_thread_name_view() noexcept {
    if (g_main_marked.load() && pthread_equal(g_main_thread.load(), pthread_self())) return "main";
    if (t_name != nullptr && !t_name->empty()) return *t_name;
    return "unnamed";
}

Result<void> run_on_thread_and_join(std::size_t stack_size, std::function<void()> body) {
    pthread_t thread;
    if (auto r = create(stack_size, std::move(body), false, &thread); !r) return r;
    pthread_join(thread, nullptr);
    return {};
}

Result<void> start_detached_thread(std::function<void()> body) {
    return create(0, std::move(body), true, nullptr);
}

}  // namespace tavrel::platform
