/*
 * Answers questions about processes on POSIX, mostly by reading /proc. Parsing starts after the
 * last ")" of a stat line because the process name in parentheses may contain blanks or ")". The
 * kill and stop helpers send signals straight to a pid or group. The output helpers redirect this
 * process's standard output.
 */
#include "support/process_facts.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"

namespace tavrel::test {

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of the process's stat line after its name, which is in
// parentheses and may hold blanks and ")": empty when it is gone.
std::string stat_fields(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    const auto paren = all.rfind(')');
    // rfind finds the closing parenthesis even when the name holds ")"; the +2 skips ") ". Nothing
    // after it gives an empty result.
    return paren != std::string::npos && paren + 2 < all.size() ? all.substr(paren + 2) : std::string();
}

}  // namespace

bool process_alive(std::int64_t pid) {
    // A zombie has ended; only its parent's wait is missing.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // An unreadable stat file means no such process.
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    // A stat line that cannot be parsed counts as alive; only state 'Z' after the name counts as
    // ended.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::int64_t process_parent(std::int64_t pid) {
    std::istringstream rest(stat_fields(pid));
    std::string state;
    std::int64_t parent = 0;
    // Skips the state letter. A gone process leaves the stream empty, so parent stays 0.
    rest >> state >> parent;
    return parent;
}

char process_state(std::int64_t pid) {
    const std::string fields = stat_fields(pid);
    return fields.empty() ? '\0' : fields[0];
}

bool kill_pid(std::int64_t pid) {
    if (pid <= 0 || !process_alive(pid)) return false;
    platform::Command command;
    command.program = "/bin/kill";
    command.args = {"-KILL", std::to_string(pid)};
    auto killer = platform::spawn(command);
    // Reports true once the process was seen alive, whether or not spawning /bin/kill worked.
    if (killer.ok()) (void)killer->wait();
    return true;
}

void end_process_now(std::int64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

// A negative pid makes kill signal the whole process group.
void kill_process_group(std::int64_t pid) { ::kill(-static_cast<pid_t>(pid), SIGKILL); }

bool stop_process(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0; }

bool can_run_as_another_user() { return ::geteuid() == 0; }

long peak_memory_kib() {
    const std::string status = read_text("/proc/self/status");
    const auto at = status.find("VmHWM:");
    // stol skips the spaces after "VmHWM:" and stops at the " kB" unit.
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

bool send_std_output_to_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return false;
    ::close(fd);
    return true;
}

bool send_std_output_to_stalled_terminal() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The pseudo-terminal's slave side opens only after grantpt and unlockpt succeed.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    const char* name = ::ptsname(master);
    if (!name) return false;
    const int terminal = ::open(name, O_RDWR | O_NOCTTY);
    // The master stays open and unread until this process ends.
    return terminal >= 0 && ::dup2(terminal, STDOUT_FILENO) >= 0;
}

}  // namespace tavrel::test
