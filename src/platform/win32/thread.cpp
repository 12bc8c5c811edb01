/*
 * Starts threads through the C runtime, either waited for or left to run, and keeps a name for
 * each. create moves the body into a heap Start whose ownership passes through the thread argument
 * to trampoline, which prepares the thread for fatal signals, runs the body and frees the Start.
 * mark_main_thread records the calling thread's id, and both name queries answer "main" for that
 * thread ahead of any name set with set_thread_name, then "unnamed". "main" appears only once
 * mark_main_thread has run, on whichever thread called it.
 */
#include "platform/thread.h"

#include <windows.h>

#include <process.h>

#include <atomic>
#include <memory>

#include "platform/fatal_signal.h"
#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace tavrel::platform {
namespace {

std::atomic<DWORD> g_main_thread{0};
// The flag, not the id, says whether a main thread was marked, so the zero the id starts with is
// never compared.
std::atomic<bool> g_main_marked{false};
thread_local std::string t_name;

struct Start {
    std::function<void()> body;
};

unsigned __stdcall trampoline(void* arg) {
    // Owns the Start from here, so it is freed when trampoline returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // A stack overflow on this thread must still reach the crash report.
    prepare_thread_for_fatal_signals();
    start->body();
    return 0;
}

Result<HANDLE> create(std::size_t stack_size, std::function<void()> body) {
    // A raw pointer, because it travels as void*: freed here when the thread cannot start,
    // otherwise by trampoline.
    auto* start = new Start{std::move(body)};
    // _beginthreadex, not CreateThread, so the C runtime knows the thread.
    const auto h = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), trampoline, start,
                                  stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (h == 0) {
        // errno is read first, before later calls can change it; EAGAIN is reported as not enough
        // memory, any other failure by the system's last error.
        const int error = errno;
        delete start;
        return make_error(os_error_text(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : static_cast<int>(GetLastError())));
    }
    return reinterpret_cast<HANDLE>(h);
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

}  // namespace

void mark_main_thread() {
    g_main_thread.store(GetCurrentThreadId());
    g_main_marked.store(true);
}

void set_thread_name(std::string name) {
    // The system's own name helps debuggers where the system has one.
    static auto describe = reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe != nullptr) describe(GetCurrentThread(), win32::widen(name).c_str());
    t_name = std::move(name);
}

std::string current_thread_name() {
    if (g_main_marked.load() && g_main_thread.load() == GetCurrentThreadId()) return "main";
    if (!t_name.empty()) return t_name;
    return "unnamed";
}

// Unlike current_thread_name it allocates nothing; the view into t_name lasts until this thread
// sets a new name or ends.
std::string_view current_thread_name_view() noexcept {
    if (g_main_marked.load() && g_main_thread.load() == GetCurrentThreadId()) return "main";
    if (!t_name.empty()) return t_name;
    return "unnamed";
}

Result<void> run_on_thread_and_join(std::size_t stack_size, std::function<void()> body) {
    auto thread = create(stack_size, std::move(body));
    if (!thread) return make_error(thread.error());
    // Blocks with no timeout until the body returns, then releases the handle.
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
    return {};
}

Result<void> start_detached_thread(std::function<void()> body) {
    auto thread = create(0, std::move(body));
    if (!thread) return make_error(thread.error());
    // Closing the handle does not stop the thread, which runs on unwatched.
    CloseHandle(*thread);
    return {};
}

}  // namespace tavrel::platform
