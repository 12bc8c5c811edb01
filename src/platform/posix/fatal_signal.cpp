#include "platform/fatal_signal.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/error_box.h"
#include "platform/fail_fast.h"

namespace tavrel::platform {
namespace {

std::atomic<void (*)(const char*)> g_handler{nullptr};
std::atomic<void (*)(const char*)> g_report{nullptr};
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
constexpr Named kFaults[] = {
    {SIGSEGV, "fatal signal SIGSEGV (11)"}, {SIGBUS, "fatal signal SIGBUS (7)"},
    {SIGFPE, "fatal signal SIGFPE (8)"},    {SIGILL, "fatal signal SIGILL (4)"},
    {SIGABRT, "fatal signal SIGABRT (6)"},
    // The web engine's own fatal checks end with a trap.
    {SIGTRAP, "fatal signal SIGTRAP (5)"},  {SIGSYS, "fatal signal SIGSYS (31)"},
    {SIGXCPU, "fatal signal SIGXCPU (24)"}, {SIGQUIT, "fatal signal SIGQUIT (3)"},
};
// Signals that only come from another process or a timer, and end a
// process by default as well: no end may go unreported. Neither the web
// engine nor the toolkit catches any of them in this process. The
// session-end signals (SIGTERM, SIGINT, SIGHUP) have a road of their own.
constexpr Named kSent[] = {
    {SIGUSR1, "fatal signal SIGUSR1 (10)"},     {SIGUSR2, "fatal signal SIGUSR2 (12)"},
    {SIGALRM, "fatal signal SIGALRM (14)"},     {SIGSTKFLT, "fatal signal SIGSTKFLT (16)"},
    {SIGVTALRM, "fatal signal SIGVTALRM (26)"}, {SIGPROF, "fatal signal SIGPROF (27)"},
    {SIGIO, "fatal signal SIGIO (29)"},         {SIGPWR, "fatal signal SIGPWR (30)"},
};
// The real-time signals, named as `kill -l` names them; the system keeps
// the first few for itself, so their numbers are known only at run time.
constexpr int kMaxRealTime = 64;
char g_real_time_names[kMaxRealTime][40];

const char* real_time_description(int signo) {
    if (signo < SIGRTMIN || signo > SIGRTMAX || signo >= kMaxRealTime + 1) return nullptr;
    return g_real_time_names[signo - 1];
}

void name_real_time_signals() {
    const int low = SIGRTMIN, high = SIGRTMAX;
    const int middle = low + (high - low) / 2;
    for (int signo = low; signo <= high && signo <= kMaxRealTime; ++signo) {
        char* out = g_real_time_names[signo - 1];
        const std::size_t size = sizeof g_real_time_names[0];
        if (signo == low) std::snprintf(out, size, "fatal signal SIGRTMIN (%d)", signo);
        else if (signo == high) std::snprintf(out, size, "fatal signal SIGRTMAX (%d)", signo);
        else if (signo <= middle) std::snprintf(out, size, "fatal signal SIGRTMIN+%d (%d)", signo - low, signo);
        else std::snprintf(out, size, "fatal signal SIGRTMAX-%d (%d)", high - signo, signo);
    }
}

const char* describe(int signo) {
    for (const auto& n : kFaults)
        if (n.signo == signo) return n.description;
    for (const auto& n : kSent)
        if (n.signo == signo) return n.description;
    if (const char* d = real_time_description(signo)) return d;
    return "fatal signal";
}

// A crash inside the allocator or under a lock could make the report hang;
// the report gets a while, unlimited only while its message box is open.
// The alarm's signal is told from a SIGALRM that another process sends,
// which is a fatal signal of its own, by its origin: the kernel.
std::atomic<bool> g_watchdog_armed{false};

// Armed once: more fatal signals while the report runs do not put it off.
void arm_watchdog() {
    if (!g_watchdog_armed.exchange(true)) ::alarm(10);
}

void on_watchdog() {
    if (error_box_open()) {
        ::alarm(10);
        return;
    }
    fail_fast();
}

// The thread that reports a fatal signal. A signal sent from outside strikes
// whatever its thread was doing, often inside the allocator with its lock
// held: the report, which allocates, would wait for that lock for ever. This
// thread waits for nothing but its turn, so it holds no lock then.
sem_t g_wake;
std::atomic<bool> g_reporter_ready{false};
std::atomic<pid_t> g_reporter_process{0};
thread_local bool t_reporter = false;
std::atomic<bool> g_report_claimed{false};
std::atomic<const char*> g_reported{nullptr};

void* report_thread(void*) {
    t_reporter = true;
    prepare_thread_for_fatal_signals();
    // The first allocation gives this thread an arena of the allocator of
    // its own while few threads exist, rather than one that a thread busy at
    // the moment of a crash holds.
    void* volatile first = std::malloc(1);
    std::free(first);
    g_reporter_ready.store(true);
    while (::sem_wait(&g_wake) != 0) {
    }
    if (auto* report = g_report.load()) report(g_reported.load());
    fail_fast();
}

void start_reporter() {
    if (g_reporter_ready.load() || ::sem_init(&g_wake, 0, 0) != 0) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A signal sent to the process is taken by one of the program's own
    // threads, which the report then names, not by this one; only faults
    // of its own, and the watchdog, reach it.
    sigset_t blocked, before;
    sigfillset(&blocked);
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGALRM}) sigdelset(&blocked, signo);
    ::pthread_sigmask(SIG_SETMASK, &blocked, &before);
    g_reporter_process.store(::getpid());
    pthread_t thread;
    if (::pthread_create(&thread, &attr, report_thread, nullptr) != 0) g_reporter_process.store(0);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    // Waits until the thread has taken its arena: a crash right after the
    // start still finds it ready.
    if (g_reporter_process.load() != 0)
        while (!g_reporter_ready.load()) ::sched_yield();
}

void on_signal(int signo, siginfo_t* info, void*) {
    if (signo == SIGALRM && info != nullptr && info->si_code == SI_KERNEL && g_watchdog_armed.load()) {
        on_watchdog();
        return;
    }
    arm_watchdog();
    const char* description = describe(signo);
    if (auto* handler = g_handler.load()) handler(description);
    if (auto* report = g_report.load()) {
        // A copy made by fork has no reporter; a fault of the reporter
        // itself, or a signal taken while it waits, is reported where it is.
        const bool hand_over = g_reporter_ready.load() && g_reporter_process.load() == ::getpid() && !t_reporter;
        if (!hand_over) {
            report(description);
            fail_fast();
        }
        if (!g_report_claimed.exchange(true)) {
            g_reported.store(description);
            ::sem_post(&g_wake);
        }
        // The report, or the watchdog, ends the process.
        for (;;) ::pause();
    }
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

void install_fatal_signal_handler(void (*handler)(const char* description), void (*report)(const char* description)) {
    g_handler.store(handler);
    g_report.store(report);
    prepare_thread_for_fatal_signals();
    name_real_time_signals();
    if (report != nullptr) start_reporter();
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (const auto& n : kFaults) ::sigaction(n.signo, &sa, nullptr);
    // A signal that whoever started the shell chose to ignore never ended
    // it, and stays ignored.
    const auto catch_unless_ignored = [&sa](int signo) {
        struct sigaction before {};
        if (::sigaction(signo, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
        ::sigaction(signo, &sa, nullptr);
    };
    for (const auto& n : kSent) catch_unless_ignored(n.signo);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX && signo <= kMaxRealTime; ++signo) catch_unless_ignored(signo);
    // A write past the file-size limit then fails with EFBIG and loses only
    // what it wrote, instead of ending the process without a word.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace tavrel::platform
