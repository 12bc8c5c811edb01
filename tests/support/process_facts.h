#pragma once
// Other processes and this one as the tests see them and act on them.

#include <cstdint>
#include <filesystem>

namespace tavrel::test {

// Whether the process runs (a POSIX zombie has ended).
bool process_alive(std::int64_t pid);
// Its parent's number (0 when gone) and its state letter as POSIX's stat
// line gives it ('\0' when gone; Windows tells only running, 'R').
std::int64_t process_parent(std::int64_t pid);
char process_state(std::int64_t pid);
// Ends a process that a failed test left running; true when it was alive.
bool kill_pid(std::int64_t pid);
// Ends the process at once, from this process itself (SIGKILL,
// TerminateProcess), without waiting for its end.
void end_process_now(std::int64_t pid);
// Ends the process and, where the system has them, its whole group.
void kill_process_group(std::int64_t pid);
// Holds every thread of the process still until it is killed; false where
// it cannot.
bool stop_process(std::int64_t pid);

// Whether this process may start a program as another user (root may, with
// setpriv); false where the system gives no such way.
bool can_run_as_another_user();

// The most memory this process has held at once, in KiB; -1 when unknown.
long peak_memory_kib();
// Points this process's standard output at `file`, made or emptied.
bool send_std_output_to_file(const std::filesystem::path& file);
// Points this process's standard output at a terminal that nobody reads;
// false where the system has no such thing.
bool send_std_output_to_stalled_terminal();

}  // namespace tavrel::test
