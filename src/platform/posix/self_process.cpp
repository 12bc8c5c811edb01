#include "platform/self_process.h"

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <iterator>

#include "platform/fail_fast.h"
#include "platform/os_error.h"

namespace tavrel::platform {

Result<std::filesystem::path> own_executable() {
    // Read once: replacing the file later (an update) leaves the running
    // image pointing at a deleted one, while the path still names the program.
    static const Result<std::filesystem::path> recorded = []() -> Result<std::filesystem::path> {
        std::error_code error;
        auto path = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return make_error("readlink /proc/self/exe: " + error.message());
        return path;
    }();
    return recorded;
}

Result<std::vector<std::string>> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) return make_error("cannot read /proc/self/cmdline");
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

std::string own_user_key() { return std::to_string(::getuid()); }

bool runs_as_root() { return ::geteuid() == 0; }

namespace {

std::atomic<void (*)(int)> g_foreign_exit_hook{nullptr};
std::atomic<std::thread::id> g_exiting_thread{};
// A copy made by fork that ends with exit is not the program ending.
std::atomic<pid_t> g_hook_process{0};

void run_foreign_exit_hook(int code, void*) {
    if (g_hook_process.load() != ::getpid()) return;
    // Libraries on two threads may find the same broken display and both
    // call exit: the C library then runs the next handler on the second
    // one, which waits here for the end the first one's hook makes.
    std::thread::id none{};
    const std::thread::id self = std::this_thread::get_id();
    if (!g_exiting_thread.compare_exchange_strong(none, self) && none != self) wait_for_process_end();
    if (auto hook = g_foreign_exit_hook.exchange(nullptr)) hook(code);
}

}  // namespace

void on_foreign_exit(void (*hook)(int code)) {
    g_foreign_exit_hook.store(hook);
    g_hook_process.store(::getpid());
    if (hook == nullptr) return;
    // Registered anew for each hook: exit handlers run newest first, and the
    // libraries loaded since the last one (the web engine's, for one) may
    // have registered handlers of their own that must not run before it.
    // Twice, so that a second thread's exit finds one of ours next.
    ::on_exit(run_foreign_exit_hook, nullptr);
    ::on_exit(run_foreign_exit_hook, nullptr);
}

Error replace_process(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
#ifdef SYS_close_range
    // The new image gets no descriptor of the old one but the standard three.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execv(executable.c_str(), argv.data());
    return make_error("execv: " + last_os_error_text());
}

}  // namespace tavrel::platform
