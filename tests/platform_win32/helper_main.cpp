#include <windows.h>

#include <gtest/gtest.h>

#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper.h"
#include "verdict.h"
#include "platform/fail_fast.h"
#include "platform/fatal_signal.h"
#include "platform/job.h"
#include "platform/process.h"
#include "platform/self_process.h"
#include "platform/session_signals.h"
#include "platform/std_stream.h"
#include "platform/win32/wide.h"

namespace helper {

using namespace tavrel::platform;

std::string self_path() { return win32::narrow(own_executable().value().native()); }

std::wstring go_event_name(std::uint32_t helper_pid) {
    return L"Local\\tavrel-test-go-" + std::to_wstring(helper_pid);
}

tavrel::Result<ChildProcess> spawn_retrying(const Command& command) {
    for (int attempt = 1;; ++attempt) {
        auto child = spawn(command);
        if (child || attempt == 5 || child.error().find("(os error 1359)") == std::string::npos) return child;
        Sleep(100 * attempt);
    }
}

EndsChild::EndsChild(ChildProcess& child, std::chrono::seconds limit) : child_(child) {
    watchdog_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return over_; })) (void)child_.kill();
    });
}

EndsChild::~EndsChild() {
    {
        std::lock_guard lock(mutex_);
        over_ = true;
    }
    done_.notify_all();
    watchdog_.join();
    (void)child_.kill();
}

namespace {

void print(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// This Wine process's own number on the host, from the host's getpid system
// call (Wine opens host files in its server, so the host's /proc/self would
// name the server); 0 on Windows itself.
long host_pid() {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) return 0;
    long pid = 39;  // getpid on x86_64 Linux
    asm volatile("syscall" : "+a"(pid) : : "rcx", "r11", "memory");
    return pid;
}

// Starts a child in the job and a breakaway one, prints
// "<child pid> <breakaway pid> <host pid>", waits for the test's go and
// ends as `how` says.
[[noreturn]] void job_child(const std::string& how) {
    if (!enter_kill_on_close_job()) ExitProcess(3);
    // The children hold none of the test runner's output open.
    auto child = spawn({.program = self_path(),
                        .args = {"--helper=sleep"},
                        .stdout_mode = StdioMode::null_device,
                        .stderr_mode = StdioMode::null_device});
    if (!child) ExitProcess(4);
    const std::wstring pid_file = std::wstring(L"tavrel-breakaway-") + std::to_wstring(GetCurrentProcessId());
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    const std::wstring path = std::wstring(temp) + pid_file;
    DeleteFileW(path.c_str());
    if (!spawn_detached({.program = self_path(),
                         .args = {"--helper=write-pid", win32::narrow(path)},
                         .stdout_mode = StdioMode::null_device,
                         .stderr_mode = StdioMode::null_device}))
        ExitProcess(5);
    long breakaway = 0;
    for (int i = 0; i < 500 && breakaway == 0; ++i) {
        std::ifstream(std::filesystem::path(path)) >> breakaway;
        if (breakaway == 0) Sleep(10);
    }
    DeleteFileW(path.c_str());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, go_event_name(GetCurrentProcessId()).c_str());
    print(std::to_string(child->pid()) + " " + std::to_string(breakaway) + " " + std::to_string(host_pid()) + "\n");
    WaitForSingleObject(go, 30000);
    if (how == "return") std::exit(0);
    if (how == "terminate") TerminateProcess(GetCurrentProcess(), 3);
    if (how == "exit_process") exit_process(1);
    if (how == "fail_fast") fail_fast();
    if (how == "hold") Sleep(60000);
    ExitProcess(6);
}

}  // namespace

void run_if_asked(int argc, wchar_t** argv) {
    if (argc < 2 || std::wstring(argv[1]).rfind(L"--helper=", 0) != 0) return;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i]));
    const std::string name = args[1].substr(9);
    if (name == "echo-env") {
        // The named variables, "-" for absent ones, and the working folder.
        std::string out;
        for (std::size_t i = 2; i < args.size(); ++i) {
            wchar_t value[32768];
            SetLastError(0);
            const DWORD n = GetEnvironmentVariableW(win32::widen(args[i]).c_str(), value, 32768);
            const bool absent = n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND;
            out += args[i] + "=" + (absent ? std::string("-") : win32::narrow(std::wstring_view(value, n))) + "\n";
        }
        wchar_t cwd[MAX_PATH + 1];
        const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, cwd);
        out += "cwd=" + win32::narrow(std::wstring_view(cwd, n)) + "\n";
        print(out);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "to stderr\n", 10, &written, nullptr);
        ExitProcess(0);
    }
    if (name == "print-args") {
        // Every argument after the switch as the process reads them back.
        auto own = own_arguments();
        if (!own) ExitProcess(2);
        std::string out;
        for (std::size_t i = 2; i < own->size(); ++i) out += "[" + (*own)[i] + "]\n";
        print(out);
        ExitProcess(0);
    }
    if (name == "talk") {
        // "one" and "three" on standard output, "two" on standard error, then
        // `args[2]` more bytes of "x", then ends with `args[3]`.
        DWORD written = 0;
        print("one");
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "two", 3, &written, nullptr);
        print("three");
        const std::string lots(static_cast<std::size_t>(std::stoul(args[2])), 'x');
        print(lots);
        ExitProcess(static_cast<UINT>(std::stoul(args[3])));
    }
    if (name == "close-streams-then-hang") {
        print("early");
        // The C runtime's descriptors hold the same handles.
        _close(1);
        _close(2);
        for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            CloseHandle(GetStdHandle(which));
            SetStdHandle(which, nullptr);
        }
        Sleep(120000);
        ExitProcess(0);
    }
    if (name == "talk-then-hang") {
        print("early");
        Sleep(120000);
        ExitProcess(0);
    }
    if (name == "leave-grandchild") {
        // The grandchild inherits standard output and holds it open.
        auto grandchild = spawn({.program = self_path(), .args = {"--helper=sleep"}});
        if (!grandchild) ExitProcess(4);
        print(std::to_string(grandchild->pid()));
        ExitProcess(0);
    }
    if (name == "echo-now") {
        // `args[2]` lines, each written once the test has read the one
        // before (its "ack" event); then, while the test does not read,
        // a flood until the writes give up, reported on standard error as
        // "took N"; then, at the test's "go", the end of the program.
        const DWORD me = GetCurrentProcessId();
        HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, (L"Local\\tavrel-test-ack-" + std::to_wstring(me)).c_str());
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, go_event_name(me).c_str());
        const int lines = std::stoi(args[2]);
        for (int i = 0; i < lines; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            if (!write_std_stream_now(StdStream::output, line))
                write_std_stream(StdStream::output, "dropped " + std::to_string(i) + "\n");
            if (WaitForSingleObject(ack, 60000) != WAIT_OBJECT_0) ExitProcess(3);
        }
        const std::string piece(4096, 'x');
        std::size_t took = 0;
        while (took < (std::size_t(64) << 20) && write_std_stream_now(StdStream::output, piece)) took += piece.size();
        write_std_stream(StdStream::error, "took " + std::to_string(took) + "\n");
        if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) ExitProcess(4);
        std::exit(0);
    }
    if (name == "console-state") {
        // What a child can see of its console: one attached at all, and a
        // window of it.
        DWORD list[4];
        const DWORD sharing = GetConsoleProcessList(list, 4);
        const std::string state = "attached=" + std::to_string(sharing > 0 ? 1 : 0) + " cp=" +
                                  std::to_string(GetConsoleCP()) +
                                  " window=" + std::to_string(GetConsoleWindow() != nullptr ? 1 : 0) + "\n";
        if (args.size() > 2) {
            std::ofstream(std::filesystem::path(win32::widen(args[2]) + L".part")) << state;
            MoveFileW((win32::widen(args[2]) + L".part").c_str(), win32::widen(args[2]).c_str());
        } else {
            print(state);
        }
        ExitProcess(0);
    }
    if (name == "detach-console-state") {
        // From a process that has a console (the test starts it with one),
        // a detached "console-state" child reporting into `args[2]`.
        if (!spawn_detached({.program = self_path(),
                             .args = {"--helper=console-state", args[2]},
                             .stdout_mode = StdioMode::null_device,
                             .stderr_mode = StdioMode::null_device}))
            ExitProcess(2);
        ExitProcess(0);
    }
    if (name == "queue-then-end") {
        // `args[3]` lines queued for standard output, then the end `args[2]`.
        prepare_std_streams();
        const int lines = std::stoi(args[3]);
        for (int i = 0; i < lines; ++i) {
            if (!write_std_stream_now(StdStream::output, "line " + std::to_string(i) + "\n")) ExitProcess(3);
        }
        if (args[2] == "exit_process") exit_process(0);
        if (args[2] == "fail_fast") fail_fast();
        ExitProcess(4);
    }
    if (name == "threads-of-first-write") {
        // The process's thread count before the streams are made ready, after
        // that, and after the first write to each: "before ready written".
        auto threads = [] {
            HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
            THREADENTRY32 entry{sizeof entry};
            int count = 0;
            for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
                if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
            CloseHandle(snapshot);
            return count;
        };
        const int before = threads();
        prepare_std_streams();
        const int ready = threads();
        (void)write_std_stream_now(StdStream::output, "first\n");
        (void)write_std_stream_now(StdStream::error, "first\n");
        const int written = threads();
        write_std_stream(StdStream::output,
                         std::to_string(before) + " " + std::to_string(ready) + " " + std::to_string(written) + "\n");
        exit_process(0);
    }
    if (name == "pipe-client" || name == "pipe-server") {
        // One end of the named pipe `args[2]`: the client connects (waiting
        // for the pipe to exist), the server waits for its client. Either
        // writes one byte once connected and holds its end until the other
        // closes theirs.
        const std::wstring pipe = win32::widen(args[2]);
        HANDLE end = INVALID_HANDLE_VALUE;
        if (name == "pipe-server") {
            end = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
            if (end == INVALID_HANDLE_VALUE) ExitProcess(2);
            if (!ConnectNamedPipe(end, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) ExitProcess(3);
        } else {
            for (int i = 0; i < 3000 && end == INVALID_HANDLE_VALUE; ++i) {
                end = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (end == INVALID_HANDLE_VALUE) Sleep(10);
            }
            if (end == INVALID_HANDLE_VALUE) ExitProcess(2);
        }
        DWORD n = 0;
        char byte = 'x';
        if (!WriteFile(end, &byte, 1, &n, nullptr)) ExitProcess(4);
        while (ReadFile(end, &byte, 1, &n, nullptr) && n > 0) {
        }
        ExitProcess(0);
    }
    if (name == "exit-code") ExitProcess(static_cast<UINT>(std::stoul(args[2], nullptr, 0)));
    if (name == "read-stdin") {
        char c;
        DWORD n = 1;
        const BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
        ExitProcess(n == 0 && (ok || GetLastError() == ERROR_BROKEN_PIPE) ? 0 : 1);
    }
    if (name == "sleep") {
        Sleep(120000);
        ExitProcess(0);
    }
    if (name == "write-pid") {
        std::ofstream(std::filesystem::path(win32::widen(args[2]))) << GetCurrentProcessId() << "\n";
        Sleep(120000);
        ExitProcess(0);
    }
    if (name == "job") job_child(args[2]);
    if (name == "in-job") {
        const bool before = is_process_in_job();
        const bool entered = enter_kill_on_close_job().ok();
        print(std::string(before ? "1" : "0") + (entered ? "1" : "0") + (is_process_in_job() ? "1" : "0") + "\n");
        ExitProcess(0);
    }
    if (name == "crash") {
        install_fatal_signal_handler([](const char* description) {
            print(std::string(description) + "\n");
            fail_fast();
        });
        *static_cast<volatile int*>(nullptr) = 1;
        ExitProcess(7);
    }
    if (name == "session-end") {
        auto fd = watch_session_end_signals();
        if (!fd) ExitProcess(2);
        print("ready\n");
        // Blocks until one of the signals has written its byte.
        char byte;
        DWORD n = 0;
        ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(*fd)), &byte, 1, &n, nullptr);
        print(n == 1 ? "ended\n" : "broken\n");
        ExitProcess(0);
    }
    ExitProcess(99);
}

}  // namespace helper

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    helper::run_if_asked(argc, argv);
    LocalFree(argv);
    int gargc = __argc;
    testing::InitGoogleTest(&gargc, __argv);
    return helper::run_all_tests();
}
