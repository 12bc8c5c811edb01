#include "platform/session_signals.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <mutex>
#include <string>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

HANDLE g_write_end = nullptr;

void notify(char what) {
    DWORD written = 0;
    // The pipe never blocks the notifier for long: a full pipe already
    // wakes the loop.
    WriteFile(g_write_end, &what, 1, &written, nullptr);
}

// Console close, log-off and shut-down end the process once the handler
// returns; holding it leaves the event loop time to exit in order (the
// system allows a few seconds).
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            notify(static_cast<char>(event));
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            notify(static_cast<char>(event));
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

// The session-end messages go to top-level windows only; a hidden one of
// its own answers them on a thread of its own.
LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam) {
            notify('E');
            // After this message returns the system may end the process at
            // any moment; the event loop's own exit ends it first.
            Sleep(INFINITE);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

DWORD WINAPI window_thread(void*) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = on_window_message;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"TavrelSessionEndWindow";
    if (RegisterClassW(&cls) == 0) return 1;
    // Never shown. Without a display the window cannot be made; the console
    // events still arrive.
    HWND window = CreateWindowExW(0, cls.lpszClassName, L"Tavrel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  cls.hInstance, nullptr);
    if (window == nullptr) return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

}  // namespace

Result<int> watch_session_end_signals() {
    static std::once_flag once;
    static int read_end = -1;
    static std::string failure;
    std::call_once(once, [] {
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, nullptr, 0)) {
            failure = "CreatePipe: " + last_os_error_text();
            return;
        }
        g_write_end = write;
        if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
            failure = "SetConsoleCtrlHandler: " + last_os_error_text();
            return;
        }
        if (HANDLE thread = CreateThread(nullptr, 64 * 1024, window_thread, nullptr, 0, nullptr))
            CloseHandle(thread);
        // The descriptor form keeps one interface with POSIX: the C runtime
        // gives the pipe's read end a number.
        read_end = _open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY);
        if (read_end < 0) failure = "the pipe's read end could not be given a descriptor";
    });
    if (read_end < 0) return make_error(failure);
    return read_end;
}

int wait_session_end_signal(int fd) {
    HANDLE read = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (read == INVALID_HANDLE_VALUE) return 1;
    char byte;
    DWORD n = 0;
    // Blocks until a signal's byte arrives, then takes whatever else came.
    if (!ReadFile(read, &byte, 1, &n, nullptr) || n == 0) return 1;
    int got = 1;
    DWORD available = 0;
    char buffer[64];
    while (PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        if (!ReadFile(read, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr) || n == 0)
            break;
        got += int(n);
    }
    return got;
}

}  // namespace tavrel::platform
