#pragma once
// The real shell started from an installed layout in a temp folder, with
// this machine's Node and either the project's own App Host (host/) or a
// fixture App Host as host/server/index.mjs.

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
    // The project's own App Host in place of the fixture, as an installed
    // copy carries it.
    bool app_host = false;
    // The window back end beside the shell: the build's own, none, or the
    // named file in its place.
    bool window_backend = true;
    std::filesystem::path window_backend_file{};
    // node/bin/node notes each start (its process id, a line of
    // out()/node-starts) before it runs Node.
    bool node_recorded = false;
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
    // A variable of the test's own environment that the next start does not pass on.
    void withhold_env(std::string name) { withheld_env_.push_back(std::move(name)); }

    // More members of shell-prefs.json beside the pinned port (JSON text such
    // as "\"tray\": true"); written at once when the shell runs, else at its start.
    void write_prefs(const std::string& members);

    // Polls for the main window; true when it is visible.
    bool wait_for_window(std::chrono::milliseconds limit);
    bool window_titled(std::string_view title);
    // The X id of the shell's visible window with this title, asked again
    // while none is found: a search ends early, printing nothing, when a
    // window goes while it looks. Empty when none came within `limit`.
    std::string window_id(std::string_view title, std::chrono::milliseconds limit);
    // Asks the shell to end as the session would, or kills it outright.
    void terminate();
    void kill();
    // Waits for the shell to end; its exit status text.
    std::string wait_exit(std::chrono::milliseconds limit);
    // Another start of the same installed shell (or of `program`) with this
    // run's data folder, from `cwd` (when given) with `args` and variables
    // `env`; its exit status, or exit code -1 when it has not ended within
    // `limit` (it is then killed).
    platform::ExitStatus start_again(std::chrono::milliseconds limit, const std::filesystem::path& cwd = {},
                                     std::vector<std::string> args = {},
                                     const std::vector<std::pair<std::string, std::string>>& env = {},
                                     const std::filesystem::path& program = {}) const;

    std::filesystem::path root() const { return dir_.path() / "installed"; }
    std::filesystem::path out() const { return dir_.path() / "out"; }
    std::string log_text() const;
    std::string crash_text() const;
    std::string out_file(std::string_view name) const { return read_file(out() / name); }
    // Process ids every App Host gave at its start: each fixture writes its
    // own, the project's App Host names it in its first line in the log.
    std::vector<std::int64_t> host_pids() const;
    bool any_host_alive() const;
    // The process ids node/bin/node noted (node_recorded).
    std::vector<std::int64_t> node_starts() const;
    // Every living Node process of this run (whose environment carries its
    // output folder), noted or not.
    std::vector<std::int64_t> node_processes() const;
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
    bool app_host_ = false;
    std::vector<std::string> withheld_env_;
    std::optional<platform::ChildProcess> shell_;
    std::int64_t pid_ = 0;
    std::shared_ptr<StreamReader> stdout_ = std::make_shared<StreamReader>();
    std::shared_ptr<StreamReader> stderr_ = std::make_shared<StreamReader>();
};

// Whether a visible window of any program on the display has this title.
bool any_window_titled(std::string_view title);

// Records every application window that any program maps on the display
// from the moment it is made until it goes.
class DisplayWatch {
public:
    DisplayWatch();
    ~DisplayWatch();
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    bool ready() const { return ready_; }
    // The X events that put a window on the screen, as the watcher wrote them.
    std::vector<std::string> windows_shown() const;

private:
    std::optional<platform::ChildProcess> watcher_;
    std::shared_ptr<ShellRun::StreamReader> events_ = std::make_shared<ShellRun::StreamReader>();
    bool ready_ = false;
};

// Whether the window shows the project's App Host page painted, its status
// line in green: the page's script has heard from the App Host, and the
// window shows neither an empty view, nor an error, nor another page.
// `scratch` is a folder for the window's picture.
bool app_page_painted(const std::string& window, const std::filesystem::path& scratch);

// The colour of one pixel of the screen as "#RRGGBB", or empty text.
std::string screen_pixel(int x, int y);

// The shell's visible window titled `title`: its centre on the screen.
std::optional<std::pair<int, int>> window_centre(std::int64_t pid, std::string_view title);

// A loopback port nothing listens on at this moment, for the shell to pin.
std::uint16_t free_port();

// How many times `needle` stands in `text`, overlaps included.
std::size_t count(const std::string& text, const std::string& needle);

// Runs a program to its end; its standard output.
std::string run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tavrel::test
