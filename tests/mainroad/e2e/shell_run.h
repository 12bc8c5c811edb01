#pragma once
// The real shell started from an installed layout in a temp folder, with a
// fixture App Host as host/server/index.mjs and this machine's Node.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../helpers.h"

namespace tavrel::test {

struct LayoutOptions {
    std::string fixture = "record.mjs";
    bool dist = true;
    bool node = true;
    bool node_executable = true;
    bool control = true;
};

class ShellRun {
public:
    explicit ShellRun(const LayoutOptions& options = {});
    ~ShellRun();

    // Starts the shell with the pinned preferred port and extra variables.
    // Without `read_stdout` the shell's standard output is a pipe that is
    // held open and never read, like that of a stalled reader. `launcher`,
    // when given, is a program and its arguments that start the shell (its
    // path is added last), as a wrapper script would.
    void start(std::uint16_t preferred_port, const std::vector<std::pair<std::string, std::string>>& env = {},
               bool no_dialog = true, bool read_stdout = true, const std::vector<std::string>& launcher = {});

    // More members of shell-prefs.json beside the pinned port (JSON text such
    // as "\"tray\": true"); written at once when the shell runs, else at its start.
    void write_prefs(const std::string& members);

    // Polls for the main window; true when it is visible.
    bool wait_for_window(std::chrono::milliseconds limit);
    bool window_titled(std::string_view title);
    // Asks the shell to end as the session would, or kills it outright.
    void terminate();
    void kill();
    // Waits for the shell to end; its exit status text.
    std::string wait_exit(std::chrono::milliseconds limit);
    // Another start of the same installed shell with this run's data folder,
    // from `cwd` (when given) with `args`; its exit status, or exit code -1
    // when it has not ended within `limit` (it is then killed).
    platform::ExitStatus start_again(std::chrono::milliseconds limit, const std::filesystem::path& cwd = {},
                                     std::vector<std::string> args = {}) const;

    std::filesystem::path root() const { return dir_.path() / "installed"; }
    std::filesystem::path out() const { return dir_.path() / "out"; }
    std::string log_text() const;
    std::string crash_text() const;
    std::string out_file(std::string_view name) const { return read_file(out() / name); }
    // Process ids every fixture App Host wrote at its start.
    std::vector<std::int64_t> host_pids() const;
    bool any_host_alive() const;
    std::int64_t pid() const { return pid_; }
    std::string stdout_text() const { return stdout_->text(); }
    std::string stderr_text() const { return stderr_->text(); }

    // One of the shell's output streams, read to its end on a thread of its
    // own. Other programs can inherit the stream and hold it open after the
    // shell has gone, so nobody waits for the end without a limit.
    class StreamReader {
    public:
        void run(platform::PipeReader pipe);
        bool wait_done(std::chrono::milliseconds limit);
        // Holds the pipe without reading it; counts as done.
        void hold(platform::PipeReader pipe);
        std::string text() const;

    private:
        mutable std::mutex lock_;
        std::condition_variable done_changed_;
        std::string text_;
        bool done_ = false;
        std::optional<platform::PipeReader> held_;
    };

private:
    void write_prefs_file();

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::string prefs_members_;
    std::optional<platform::ChildProcess> shell_;
    std::int64_t pid_ = 0;
    std::shared_ptr<StreamReader> stdout_ = std::make_shared<StreamReader>();
    std::shared_ptr<StreamReader> stderr_ = std::make_shared<StreamReader>();
};

// Whether a visible window of any program on the display has this title.
bool any_window_titled(std::string_view title);

// Runs a program to its end; its standard output.
std::string run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tavrel::test
