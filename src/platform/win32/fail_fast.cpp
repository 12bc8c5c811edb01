#include "platform/fail_fast.h"

#include <windows.h>

#include <cstdio>

#include "platform/win32/std_stream_drain.h"

namespace tavrel::platform {

// The processes of the kill-on-close job end with the process: the system
// closes the job's last handle.
void fail_fast() noexcept {
    // The panic line and the App Host's last lines may still be queued.
    win32::drain_std_stream_echo();
    // __fastfail(FAST_FAIL_FATAL_APP_EXIT), which this compiler lacks as an
    // intrinsic: the system ends the process at once, running no handler.
    asm volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    for (;;) {
    }
}

void exit_process(int code) noexcept {
    if (!begin_process_end()) wait_for_process_end();
    std::fflush(nullptr);
    win32::drain_std_stream_echo();
    // Not exit(): it would run the destructors of static objects.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace tavrel::platform
