/*
 * Routes fatal structured exceptions and SIGABRT to two callbacks, a handler then a report, each
 * given a text naming the cause. Installation stores both callbacks and registers an
 * unhandled-exception filter and an abort handler; both paths call handle. The filter returns
 * EXCEPTION_CONTINUE_SEARCH, so after the callbacks the system goes on with its own handling.
 */
#include "platform/fatal_signal.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace tavrel::platform {
namespace {

// Read from whichever thread fails; a null entry is skipped.
std::atomic<void (*)(const char*)> g_handler{nullptr};
std::atomic<void (*)(const char*)> g_report{nullptr};

// The report runs on the faulting thread here, right after the handler.
void handle(const char* description) {
    if (auto* handler = g_handler.load()) handler(description);
    if (auto* report = g_report.load()) report(description);
}

struct Named {
    DWORD code;
    const char* description;
};
constexpr Named kFatal[] = {
    {EXCEPTION_ACCESS_VIOLATION, "fatal exception EXCEPTION_ACCESS_VIOLATION (0xc0000005)"},
    {EXCEPTION_IN_PAGE_ERROR, "fatal exception EXCEPTION_IN_PAGE_ERROR (0xc0000006)"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "fatal exception EXCEPTION_ILLEGAL_INSTRUCTION (0xc000001d)"},
    {EXCEPTION_PRIV_INSTRUCTION, "fatal exception EXCEPTION_PRIV_INSTRUCTION (0xc0000096)"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "fatal exception EXCEPTION_INT_DIVIDE_BY_ZERO (0xc0000094)"},
    {EXCEPTION_INT_OVERFLOW, "fatal exception EXCEPTION_INT_OVERFLOW (0xc0000095)"},
    {EXCEPTION_STACK_OVERFLOW, "fatal exception EXCEPTION_STACK_OVERFLOW (0xc00000fd)"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "fatal exception EXCEPTION_DATATYPE_MISALIGNMENT (0x80000002)"},
};

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    const char* description = "fatal exception";
    // Codes not in the table keep the generic text.
    for (const auto& n : kFatal)
        if (n.code == code) description = n.description;
    handle(description);
    return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int) {
    handle("fatal signal SIGABRT (22)");
}

}  // namespace

// Keeps room on the thread's stack for the handler after a stack overflow.
void prepare_thread_for_fatal_signals() {
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
}

void install_fatal_signal_handler(void (*handler)(const char* description), void (*report)(const char* description)) {
    // Stored before the filter and signal handler are registered, so an early fault finds them
    // set.
    g_handler.store(handler);
    g_report.store(report);
    // SetThreadStackGuarantee covers only the calling thread; others call
    // prepare_thread_for_fatal_signals themselves.
    prepare_thread_for_fatal_signals();
    SetUnhandledExceptionFilter(on_exception);
    std::signal(SIGABRT, on_abort);
}

}  // namespace tavrel::platform
