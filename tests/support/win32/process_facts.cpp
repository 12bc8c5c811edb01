/*
 * Answers the test suite's questions about processes through Win32. Liveness comes from a
 * zero-timeout wait on a handle, the parent from a Toolhelp snapshot of all processes, ending from
 * TerminateProcess, and peak memory from the process memory counters. Helpers with no Windows
 * counterpart, such as stopping a process, running as another user or a stalled terminal, answer
 * false. process_state can only tell a running process from one that is gone.
 */
#include "support/process_facts.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

namespace tavrel::test {

bool process_alive(std::int64_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    // A handle opened with only SYNCHRONIZE is signalled once the process has ended, so a
    // zero-millisecond wait that times out means it still runs; a pid that cannot be opened counts
    // as not alive.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::int64_t process_parent(std::int64_t pid) {
    if (!process_alive(pid)) return 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::int64_t parent = 0;
    // The whole snapshot is walked and the last matching entry wins; a pid missing from the
    // snapshot leaves the answer at 0.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == static_cast<DWORD>(pid)) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

char process_state(std::int64_t pid) { return process_alive(pid) ? 'R' : '\0'; }

bool kill_pid(std::int64_t pid) {
    // Gives false for a pid that is not positive or already gone; otherwise true, after waiting up
    // to five seconds for the process to end.
    if (pid <= 0 || !process_alive(pid)) return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
    return true;
}

void end_process_now(std::int64_t pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    TerminateProcess(process, 1);
    CloseHandle(process);
}

// No process groups: the process alone.
void kill_process_group(std::int64_t pid) { (void)kill_pid(pid); }

bool stop_process(std::int64_t) { return false; }

bool can_run_as_another_user() { return false; }

long peak_memory_kib() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    // Turns bytes into KiB by truncating division, so 10,485,760 bytes gives 10240; -1 when the
    // counters cannot be read.
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

bool send_std_output_to_file(const std::filesystem::path& file) {
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle != INVALID_HANDLE_VALUE && SetStdHandle(STD_OUTPUT_HANDLE, handle);
}

bool send_std_output_to_stalled_terminal() { return false; }

}  // namespace tavrel::test
