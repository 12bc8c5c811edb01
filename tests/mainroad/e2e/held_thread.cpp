#include "held_thread.h"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "../helpers.h"

namespace tavrel::test {

namespace {

using namespace std::chrono_literals;

std::string task_dir(std::int64_t pid, std::int64_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
}

// The state letter of a thread as /proc shows it, or 0 when it is gone.
char thread_state(std::int64_t pid, std::int64_t tid) {
    const std::string stat = read_file(task_dir(pid, tid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

}  // namespace

HeldThread::HeldThread(std::int64_t pid, std::int64_t tid) : pid_(pid), tid_(tid) {
    const auto thread = static_cast<pid_t>(tid);
    seized_ = ::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) == 0;
    if (!seized_) return;
    if (::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0) return;
    // 't': stopped by its tracer. The stop is not collected with a wait, so
    // the process's parent still sees its end as usual.
    held_ = eventually(60s, [&] {
        const char state = thread_state(pid_, tid_);
        return state == 't' || state == 0 || state == 'Z' || state == 'X';
    }) && thread_state(pid_, tid_) == 't';
}

void HeldThread::release() {
    if (!seized_) return;
    seized_ = false;
    held_ = false;
    if (::ptrace(PTRACE_DETACH, static_cast<pid_t>(tid_), nullptr, nullptr) == 0 || tid_ == pid_) return;
    // The process ended while the thread was held. A traced thread that has
    // ended waits for its tracer, and the process's end stays hidden from its
    // parent until then. (The main thread's end is the parent's to collect.)
    (void)eventually(60s, [&] {
        const pid_t got = ::waitpid(static_cast<pid_t>(tid_), nullptr, __WALL | WNOHANG);
        return got == static_cast<pid_t>(tid_) || (got < 0 && errno == ECHILD);
    });
}

std::optional<std::int64_t> thread_reading(std::int64_t pid, int fd) {
    std::ostringstream wanted;
    wanted << SYS_read << " 0x" << std::hex << fd << " ";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (read_file(task.path() / "syscall").starts_with(wanted.str()))
            return std::stoll(task.path().filename().string());
    }
    return std::nullopt;
}

std::optional<int> descriptor_on_same_pipe(std::int64_t pid, std::int64_t other_pid, int other_fd) {
    std::error_code ec;
    const auto pipe = std::filesystem::read_symlink(
        "/proc/" + std::to_string(other_pid) + "/fd/" + std::to_string(other_fd), ec);
    if (ec || !pipe.string().starts_with("pipe:")) return std::nullopt;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) == pipe && !link_ec)
            return std::stoi(entry.path().filename().string());
    }
    return std::nullopt;
}

}  // namespace tavrel::test
