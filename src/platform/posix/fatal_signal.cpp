#include "platform/fatal_signal.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/error_box.h"
#include "platform/fail_fast.h"

namespace tavrel::platform {
namespace {

std::atomic<void (*)(const char*)> g_handler{nullptr};
// A thread's signal stack goes back to the system when the thread ends;
// threads that come and go would otherwise leave 64 KiB behind each.
struct SignalStack {
    void* mem = nullptr;
    std::size_t size = 0;
    ~SignalStack() {
        if (mem == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) == 0) ::munmap(mem, size);
    }
};
thread_local SignalStack t_stack;

struct Named {
    int signo;
    const char* description;
};
constexpr Named kFatal[] = {
    {SIGSEGV, "fatal signal SIGSEGV (11)"}, {SIGBUS, "fatal signal SIGBUS (7)"},
    {SIGFPE, "fatal signal SIGFPE (8)"},    {SIGILL, "fatal signal SIGILL (4)"},
    {SIGABRT, "fatal signal SIGABRT (6)"},
    // The web engine's own fatal checks end with a trap; the others end a
    // process by default as well, and no end may go unreported.
    {SIGTRAP, "fatal signal SIGTRAP (5)"},  {SIGSYS, "fatal signal SIGSYS (31)"},
    {SIGXCPU, "fatal signal SIGXCPU (24)"}, {SIGQUIT, "fatal signal SIGQUIT (3)"},
};

// A crash inside the allocator or under a lock could make the report hang;
// the report gets a while, unlimited only while its message box is open.
void on_watchdog(int) {
    if (error_box_open()) {
        ::alarm(10);
        return;
    }
    fail_fast();
}

void arm_watchdog() {
    struct sigaction sa {};
    sa.sa_handler = on_watchdog;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(10);
}

void on_signal(int signo) {
    arm_watchdog();
    const char* description = "fatal signal";
    for (const auto& n : kFatal)
        if (n.signo == signo) description = n.description;
    if (auto* handler = g_handler.load()) handler(description);
    // The handler does not return; if there is none, die as the signal would.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

}  // namespace

void prepare_thread_for_fatal_signals() {
    if (t_stack.mem != nullptr) return;
    const std::size_t size = 64 * 1024;
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = size;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(mem, size);
        return;
    }
    t_stack.mem = mem;
    t_stack.size = size;
}

void install_fatal_signal_handler(void (*handler)(const char* description)) {
    g_handler.store(handler);
    prepare_thread_for_fatal_signals();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    for (const auto& n : kFatal) ::sigaction(n.signo, &sa, nullptr);
    // A write past the file-size limit then fails with EFBIG and loses only
    // what it wrote, instead of ending the process without a word.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace tavrel::platform
