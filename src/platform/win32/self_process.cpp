#include "platform/self_process.h"

#include <windows.h>

#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/fail_fast.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace tavrel::platform {

namespace {

Result<std::filesystem::path> module_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return make_error("GetModuleFileNameW: " + last_os_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        // Cut short: try again with room for longer paths.
        if (buffer.size() >= 32768) return make_error("GetModuleFileNameW: " + os_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::atomic<void (*)(int)> g_foreign_exit_hook{nullptr};
std::atomic<std::thread::id> g_exiting_thread{};

void run_foreign_exit_hook() {
    // A second thread's exit, while the first one's hook runs, waits here
    // for the end that hook makes.
    std::thread::id none{};
    const std::thread::id self = std::this_thread::get_id();
    if (!g_exiting_thread.compare_exchange_strong(none, self) && none != self) wait_for_process_end();
    if (auto hook = g_foreign_exit_hook.exchange(nullptr)) hook(-1);
}

}  // namespace

// Read once: the path as it was at start, also after an update replaced or
// renamed the file.
Result<std::filesystem::path> own_executable() {
    static const Result<std::filesystem::path> recorded = module_path();
    return recorded;
}

bool runs_as_root() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

void on_foreign_exit(void (*hook)(int code)) {
    g_foreign_exit_hook.store(hook);
    if (hook == nullptr) return;
    // Registered anew for each hook: exit handlers run newest first, and the
    // libraries loaded since the last one may have registered handlers of
    // their own that must not run before it. Twice, so that a second
    // thread's exit finds one of ours next.
    std::atexit(run_foreign_exit_hook);
    std::atexit(run_foreign_exit_hook);
}

// From the process's UTF-16 command line, split by the system's own rules.
// An unpaired surrogate, which no Unicode text holds, becomes U+FFFD.
Result<std::vector<std::string>> own_arguments() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return make_error("CommandLineToArgvW: " + last_os_error_text());
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

// The user's security identifier, "S-1-5-21-...".
std::string own_user_key() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "unknown-user";
    std::string key = "unknown-user";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
            key = win32::narrow(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return key;
}

// Windows cannot replace a process's program: the fresh start is a new
// process outside this one's job (which would end it with this process),
// and this process then ends.
Error replace_process(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    Command command;
    command.program = executable;
    if (args.size() > 1) command.args.assign(args.begin() + 1, args.end());
    if (auto started = spawn_detached(command); !started) return make_error("CreateProcessW: " + started.error());
    std::fflush(nullptr);
    ExitProcess(0);
}

}  // namespace tavrel::platform
