#pragma once
// The real shell started from an installed layout in a temp folder, with a
// fixture App Host as host/server/index.mjs and this machine's Node.

#include <chrono>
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
    void start(std::uint16_t preferred_port, const std::vector<std::pair<std::string, std::string>>& env = {},
               bool no_dialog = true);

    // Polls for the main window; true when it is visible.
    bool wait_for_window(std::chrono::milliseconds limit);
    bool window_titled(std::string_view title);
    // Asks the shell to end as the session would, or kills it outright.
    void terminate();
    void kill();
    // Waits for the shell to end; its exit status text.
    std::string wait_exit(std::chrono::milliseconds limit);

    std::filesystem::path root() const { return dir_.path() / "installed"; }
    std::filesystem::path out() const { return dir_.path() / "out"; }
    std::string log_text() const;
    std::string crash_text() const;
    std::string out_file(std::string_view name) const { return read_file(out() / name); }
    // Process ids every fixture App Host wrote at its start.
    std::vector<std::int64_t> host_pids() const;
    bool any_host_alive() const;
    std::int64_t pid() const { return pid_; }
    const std::string& stdout_text() const { return stdout_; }
    const std::string& stderr_text() const { return stderr_; }

private:
    TempDir dir_;
    std::optional<platform::ChildProcess> shell_;
    std::int64_t pid_ = 0;
    std::thread out_reader_;
    std::thread err_reader_;
    std::string stdout_;
    std::string stderr_;
};

// Runs a program to its end; its standard output.
std::string run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tavrel::test
