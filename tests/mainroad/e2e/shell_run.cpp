/*
 * Test support that builds an installed layout of the desktop shell in a temporary folder, starts
 * the shell there with a controlled environment, and inspects it from outside through X tools, log
 * files and /proc. A ShellRun is used in order: construction lays out the files, then
 * `withhold_env` and `write_prefs` may adjust the next start, `start` launches the shell, and the
 * window, exit and log queries follow. Each output stream of a started process is drained by a
 * detached thread into a StreamReader, which the owner and that thread share through a shared_ptr.
 * DisplayWatch reuses StreamReader to collect the event text of a display-wide `xev`. All outside
 * programs run through `run_program`, which returns their standard output or empty text.
 */
#include "shell_run.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "main/loopback_port.h"
#include "platform/child_output.h"
#include "support/window_box.h"

#ifndef TAVREL_SHELL_BINARY
#error "TAVREL_SHELL_BINARY must name the shell executable"
#endif

namespace tavrel::test {

// Only standard output is captured; standard input and error go to the null device. A failed spawn
// or a failed collection yields empty text, so callers cannot tell a failure from a program that
// printed nothing.
std::string run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    platform::Command command;
    command.program = program;
    command.args = args;
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::null_device;
    auto child = platform::spawn(command);
    if (!child.ok()) return {};
    // Desktop tools can wait on a display that does not answer; a test must
    // still end, and say which tool held it.
    constexpr std::chrono::seconds limit{60};
    // Output is capped at 16 MiB (16 << 20 bytes), and collection stops after `limit`.
    auto output = platform::collect_child_output(*child, {.max_bytes = 16u << 20, .time_limit = limit});
    if (!output.ok()) return {};
    // On a timeout the command line goes to the test's stderr, but whatever was collected up to
    // then is still returned.
    if (output->timed_out) {
        std::string line = "run_program: " + program.string();
        for (const auto& arg : args) line += " " + arg;
        line += ": no end within " + std::to_string(limit.count()) + " s\n";
        std::fputs(line.c_str(), stderr);
    }
    return output->out;
}

// Resulting layout under `root()`: the shell binary, the helper programs, an optional window back
// end, `host/` as a symlink or a fixture stub, and optional `node/` and `control/` trees.
ShellRun::ShellRun(const LayoutOptions& options) : app_host_(options.app_host) {
    namespace fs = std::filesystem;
    const auto root = this->root();
    fs::create_directories(root);
    fs::create_directories(out());
    // A copy: the shell looks for its resources beside the file it runs from.
    const fs::path build = fs::path(TAVREL_SHELL_BINARY).parent_path();
    fs::copy_file(TAVREL_SHELL_BINARY, root / "tavrel-desktop");
    // Each helper program is taken from the folder of the built shell, so the build must place
    // them there.
    for (const char* program : {"tavrel-error-box", "tavrel-keeper"}) fs::copy_file(build / program, root / program);
    // An explicit back-end file takes precedence over the `window_backend` flag.
    if (!options.window_backend_file.empty()) {
        fs::copy_file(options.window_backend_file, root / "tavrel-window.so");
    } else if (options.window_backend) {
        fs::copy_file(build / "tavrel-window.so", root / "tavrel-window.so");
    }
    if (options.app_host) {
        fs::create_directory_symlink(app_host_dir(), root / "host");
    } else {
        // The fixture path is embedded as a JSON string, which is also valid JavaScript string
        // syntax, so quotes and backslashes in the path are escaped.
        write_file(root / "host" / "server" / "index.mjs",
                   "import " + nlohmann::json(fixture(options.fixture).string()).dump() + ";\n");
        if (options.dist) write_file(root / "host" / "dist" / "index.html", "<!doctype html>\n");
    }
    if (options.node) {
        fs::create_directories(root / "node" / "bin");
        if (options.node_recorded) {
            // The wrapper appends its own pid (`$$`) to out()/node-starts and then uses `exec`, so
            // the real Node keeps that pid and the recorded id is the Node process itself.
            write_file(root / "node" / "bin" / "node",
                       "#!/bin/sh\necho $$ >> \"$TAVREL_FIXTURE_OUT/node-starts\"\nexec " +
                           nlohmann::json(node_program().string()).dump() + " \"$@\"\n");
            // `write_file` gives no execute bit, so it is added here or the wrapper could not run.
            fs::permissions(root / "node" / "bin" / "node", fs::perms::owner_all, fs::perm_options::add);
        } else if (options.node_executable) {
            fs::create_symlink(node_program(), root / "node" / "bin" / "node");
        } else {
            // A node that exists but cannot execute, for start-failure cases.
            write_file(root / "node" / "bin" / "node", "not a program\n");
        }
    }
    if (options.control) {
        fs::create_directories(root / "control" / "python" / "bin");
        fs::create_symlink(python_program(), root / "control" / "python" / "bin" / "python3");
        write_file(root / "control" / "tavrel.py", "print('control')\n");
    }
}

// Order matters: the shell is stopped first, because its end is what ends the App Host. Only after
// that are the hosts given time and then killed.
ShellRun::~ShellRun() {
    if (shell_ && process_alive(pid_)) {
        (void)shell_->kill();
        (void)shell_->wait();
    }
    // Each wait is bounded at 5 s, because another process may have inherited a stream and keep it
    // open after the shell has gone.
    stdout_->wait_done(std::chrono::seconds(5));
    stderr_->wait_done(std::chrono::seconds(5));
    // The job ends the App Host with the shell; give it a moment, then make sure.
    eventually(std::chrono::seconds(5), [&] { return !any_host_alive(); });
    // Every recorded host pid is sent a kill, whether or not it appeared to end within the wait.
    for (auto pid : host_pids()) kill_pid(pid);
}

void ShellRun::start(std::uint16_t preferred_port, const std::vector<std::pair<std::string, std::string>>& env,
                     bool no_dialog, bool read_stdout, const std::vector<std::string>& launcher) {
    const auto data = dir_.path() / "data";
    // `port_` is set before the prefs file is written, so the shell finds its pinned port on its
    // very first read.
    port_ = preferred_port;
    write_prefs_file();
    platform::Command command;
    command.program = root() / "tavrel-desktop";
    if (!launcher.empty()) {
        // Launcher example: {"/usr/bin/env", "A=1"} gives program /usr/bin/env with args {"A=1",
        // <root>/tavrel-desktop}. The launcher's first element becomes the program, and the shell
        // path is appended as its last argument.
        command.args.assign(launcher.begin() + 1, launcher.end());
        command.args.push_back(command.program.string());
        command.program = launcher.front();
    }
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::pipe;
    command.set_env("TAVREL_DESKTOP_DATA_DIR", data.string());
    command.set_env("TAVREL_FIXTURE_OUT", out().string());
    if (no_dialog) command.set_env("TAVREL_NO_DIALOG", "1");
    // Withheld names are removed before the explicit `env` is applied, so a test can still set a
    // withheld variable to its own value.
    for (const auto& name : withheld_env_) command.remove_env(name);
    for (const auto& [name, value] : env) command.set_env(name, value);
    auto child = platform::spawn(command);
    if (!child.ok()) throw std::runtime_error(child.error());
    pid_ = child->pid();
    // `take_stdout`/`take_stderr` are dereferenced unchecked; both streams were requested as pipes
    // just above.
    auto out_pipe = std::make_shared<platform::PipeReader>(*child->take_stdout());
    auto err_pipe = std::make_shared<platform::PipeReader>(*child->take_stderr());
    if (read_stdout) {
        // The thread captures its own copy of the shared_ptr. The detached reader therefore keeps
        // the StreamReader alive even if this ShellRun is destroyed before the stream ends.
        std::thread([reader = stdout_, out_pipe] { reader->run(std::move(*out_pipe)); }).detach();
    } else {
        // A held pipe is never read, so once its buffer fills, the shell's writes to stdout block.
        stdout_->hold(std::move(*out_pipe));
    }
    std::thread([reader = stderr_, err_pipe] { reader->run(std::move(*err_pipe)); }).detach();
    // `shell_` is set only after both readers are wired, and it stays set after the shell exits.
    // The destructor and `write_prefs` test only that it was started.
    shell_.emplace(std::move(child.value()));
}

void ShellRun::write_prefs(const std::string& members) {
    prefs_members_ = members;
    // Before `start`, the members are only stored; `start` writes them along with the port.
    if (shell_) write_prefs_file();
}

void ShellRun::write_prefs_file() {
    // Example: port 47831 with members "\"tray\": true" gives {"port": 47831, "tray": true}
    // followed by a newline.
    std::string text = "{\"port\": " + std::to_string(port_);
    if (!prefs_members_.empty()) text += ", " + prefs_members_;
    // A whole file at once: the shell may read it at any moment.
    const auto path = dir_.path() / "data" / "shell-prefs.json";
    write_file(path.string() + ".new", text + "}\n");
    // Writing a sibling `.new` file and renaming it over the target replaces the file in one step
    // on POSIX, so the shell never reads a half-written file.
    std::filesystem::rename(path.string() + ".new", path);
}

bool ShellRun::window_titled(std::string_view title) {
    // The title is wrapped in ^…$ so that xdotool's name regex must match the whole title. Any
    // output (one id per line) means at least one visible window of this pid matched.
    const std::string found = run_program("/usr/bin/xdotool",
                                          {"search", "--onlyvisible", "--pid", std::to_string(pid_), "--name",
                                           "^" + std::string(title) + "$"});
    return !found.empty();
}

std::string ShellRun::window_id(std::string_view title, std::chrono::milliseconds limit) {
    std::string found;
    eventually(limit, [&] {
        found = run_program("/usr/bin/xdotool",
                            {"search", "--onlyvisible", "--pid", std::to_string(pid_), "--name", "^" + std::string(title) + "$"});
        return !found.empty();
    });
    // Only the first id is returned. When nothing was found, `find` gives npos and the substring
    // is the whole empty text.
    return found.substr(0, found.find('\n'));
}

// Unlike `window_titled`, the search is not restricted to the shell's pid.
bool any_window_titled(std::string_view title) {
    const std::string found =
        run_program("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + std::string(title) + "$"});
    return !found.empty();
}

DisplayWatch::DisplayWatch() {
    // Structure events of the root's children show every window that is
    // mapped or taken over by the window manager; property events let the
    // watch see its own mark and so know that it listens.
    platform::Command command;
    command.program = "xev";
    command.args = {"-root", "-event", "substructure", "-event", "property"};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::null_device;
    auto child = platform::spawn(command);
    // If `xev` cannot be started, `ready_` stays false and `windows_shown` returns nothing.
    if (!child.ok()) return;
    auto pipe = std::make_shared<platform::PipeReader>(*child->take_stdout());
    std::thread([reader = events_, pipe] { reader->run(std::move(*pipe)); }).detach();
    watcher_.emplace(std::move(child.value()));
    // The mark property is set on the root window again and again until `xev` reports it. Its
    // appearance in the output proves that `xev` has selected its events, so no later window is
    // missed.
    ready_ = eventually(std::chrono::seconds(20), [&] {
        run_program("/usr/bin/xprop", {"-root", "-f", "_TAVREL_TEST_MARK", "8s", "-set", "_TAVREL_TEST_MARK", "1"});
        return events_->text().find("(_TAVREL_TEST_MARK)") != std::string::npos;
    });
}

DisplayWatch::~DisplayWatch() {
    if (watcher_) {
        (void)watcher_->kill();
        (void)watcher_->wait();
    }
    events_->wait_done(std::chrono::seconds(5));
}

// Events are parsed from the text collected so far. A final block that has no blank line after it
// yet is not counted.
std::vector<std::string> DisplayWatch::windows_shown() const {
    std::vector<std::string> shown;
    std::istringstream events(events_->text());
    // Each event is a block of lines that ends with an empty line.
    std::string block;
    for (std::string line; std::getline(events, line);) {
        if (!line.empty()) {
            block += line + "\n";
            continue;
        }
        // Pop-ups that bypass the window manager (its own menus and
        // panels among them) are no application window.
        const bool managed_map =
            block.starts_with("MapNotify event") && block.find("override NO") != std::string::npos;
        // A ReparentNotify is counted whatever its override flag is, since reparenting is how the
        // window manager takes a window over.
        if (managed_map || block.starts_with("ReparentNotify event")) shown.push_back(block);
        block.clear();
    }
    return shown;
}

bool app_page_painted(const std::string& window, const std::filesystem::path& scratch) {
    // The colour of the page's status line once it reads "Running: ...".
    constexpr const char* kRunningGreen = "#1a7f37";
    // Without a window, import would wait for a click that picks one.
    if (window.empty()) return false;
    const auto shot = scratch / "painted.png";
    // The screenshot's success is not checked. A missing file makes `convert` print nothing, which
    // reads as no green.
    run_program("/usr/bin/import", {"-window", window, shot.string()});
    // Pixels within 12% of the green become white and every other pixel becomes black;
    // `%[fx:mean]` then gives the fraction of white. Example: "0.0031" means some green, so the
    // result is true; "0" or empty text (`atof` gives 0) means false.
    const std::string green = run_program("/usr/bin/convert",
                                          {shot.string(), "-alpha", "off", "-fuzz", "12%", "-fill", "black", "+opaque",
                                           kRunningGreen, "-fill", "white", "-opaque", kRunningGreen, "-format",
                                           "%[fx:mean]", "info:"});
    return std::atof(green.c_str()) > 0.0;
}

std::string screen_pixel(int x, int y) {
    // A 1×1 crop at (x, y) of the root window, printed in ImageMagick's text format with 8 bits
    // per channel.
    const std::string text = run_program(
        "/usr/bin/import",
        {"-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    // One line after the header: "0,0: (r,g,b)  #RRGGBB  srgb(...)".
    const auto line = text.find("\n0,0:");
    // The search starts at the pixel line, so a '#' in the header is never taken for the colour.
    const auto at = line == std::string::npos ? line : text.find('#', line);
    // Exactly seven characters, "#RRGGBB", are returned. Text that ends before them yields empty
    // text.
    return at == std::string::npos || at + 7 > text.size() ? std::string() : text.substr(at, 7);
}

std::optional<std::pair<int, int>> window_centre(std::int64_t pid, std::string_view title) {
    std::istringstream ids(run_program("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid),
                                                            "--name", "^" + std::string(title) + "$"}));
    std::string id;
    // Only the first matching window is measured.
    if (!std::getline(ids, id) || id.empty()) return std::nullopt;
    const auto box = parse_xwininfo(run_program("/usr/bin/xwininfo", {"-id", id}));
    if (!box) return std::nullopt;
    return std::pair{box->centre_x(), box->centre_y()};
}

bool ShellRun::wait_for_window(std::chrono::milliseconds limit) {
    return eventually(limit, [&] { return window_titled("Tavrel"); });
}

// The signal is sent and the call returns at once; use `wait_exit` to see the shell end.
void ShellRun::terminate() { run_program("/bin/kill", {"-TERM", std::to_string(pid_)}); }

void ShellRun::kill() { run_program("/bin/kill", {"-KILL", std::to_string(pid_)}); }

std::string ShellRun::wait_exit(std::chrono::milliseconds limit) {
    std::optional<platform::ExitStatus> status;
    // `try_wait` gives an optional status. The poll stops once one arrives, and a failed
    // `try_wait` simply counts as still running.
    eventually(limit, [&] {
        auto ended = shell_->try_wait();
        if (ended.ok() && ended.value()) status = *ended.value();
        return status.has_value();
    });
    if (!status) return "still running";
    // After the exit, the streams get up to 5 s to reach their end, so that
    // `stdout_text`/`stderr_text` hold the shell's last output.
    stdout_->wait_done(std::chrono::seconds(5));
    stderr_->wait_done(std::chrono::seconds(5));
    return status->text();
}

void ShellRun::StreamReader::run(platform::PipeReader pipe) {
    char buffer[4096];
    for (;;) {
        auto got = pipe.read(std::span<char>(buffer));
        // An interrupted read is retried. An error or a zero-byte read (end of stream) ends the
        // loop.
        if (got.interrupted) continue;
        if (got.error != 0 || got.bytes == 0) break;
        // The lock is taken per chunk, so `text()` can copy the text so far while reading
        // continues.
        std::lock_guard guard(lock_);
        text_.append(buffer, got.bytes);
    }
    std::lock_guard guard(lock_);
    done_ = true;
    // `done_` is set and waiters are woken under the same lock, so a `wait_done` that is checking
    // its predicate cannot miss the change.
    done_changed_.notify_all();
}

void ShellRun::StreamReader::hold(platform::PipeReader pipe) {
    std::lock_guard guard(lock_);
    held_.emplace(std::move(pipe));
    // No notify is needed: `wait_done` checks `done_` before it waits, so it returns at once.
    done_ = true;
}

bool ShellRun::StreamReader::wait_done(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return done_changed_.wait_for(guard, limit, [&] { return done_; });
}

std::string ShellRun::StreamReader::text() const {
    std::lock_guard guard(lock_);
    return text_;
}

namespace {

// With `crash` false, every `desktop-*` file except `desktop-crash-*` is taken; with it true, only
// `desktop-crash-*`. A missing folder sets `ec` and yields empty text, and files are joined in
// directory-iteration order.
std::string logs_of_kind(const std::filesystem::path& logs, bool crash) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("desktop-") && name.starts_with("desktop-crash-") == crash) all += read_file(entry.path());
    }
    return all;
}

}  // namespace

std::string ShellRun::log_text() const { return logs_of_kind(dir_.path() / "data" / "logs", false); }
std::string ShellRun::crash_text() const { return logs_of_kind(dir_.path() / "data" / "logs", true); }

std::vector<std::int64_t> ShellRun::host_pids() const {
    std::vector<std::int64_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(out(), ec)) {
        const auto name = entry.path().filename().string();
        // Fixture hosts leave a file named `pid-<id>` in out(); the digits after the
        // four-character prefix are the id.
        if (name.starts_with("pid-")) pids.push_back(std::stoll(name.substr(4)));
    }
    if (app_host_) {
        // "[host] Tavrel App Host 0.2.19 listening on http://127.0.0.1:47831 (pid 4242)"
        static const std::regex listening(R"(\[host\] Tavrel App Host \S+ listening on \S+ \(pid (\d+)\))");
        const std::string log = log_text();
        // Pids from both sources are appended without removing duplicates.
        for (std::sregex_iterator at(log.begin(), log.end(), listening), end; at != end; ++at)
            pids.push_back(std::stoll((*at)[1].str()));
    }
    return pids;
}

std::vector<std::int64_t> ShellRun::node_starts() const {
    std::vector<std::int64_t> pids;
    std::istringstream lines(out_file("node-starts"));
    // Blank lines are skipped, so a trailing newline adds no entry.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) pids.push_back(std::stoll(line));
    return pids;
}

std::vector<std::int64_t> ShellRun::node_processes() const {
    const std::string marker = "TAVREL_FIXTURE_OUT=" + out().string();
    std::error_code ec;
    // The path is canonicalised because /proc/<pid>/exe links to the resolved file, not to any
    // symlink.
    const auto node = std::filesystem::canonical(node_program(), ec);
    std::vector<std::int64_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        // A failed read (for example, a process that has just ended) is skipped, as is any
        // executable other than this Node.
        if (std::filesystem::read_symlink(entry.path() / "exe", gone) != node || gone) continue;
        const std::string env = read_file(entry.path() / "environ");
        std::size_t at = 0;
        bool carries = false;
        while (at < env.size() && !carries) {
            const auto end = env.find('\0', at);
            // Entries are NUL-separated, and each one must equal the marker exactly. Example:
            // "A=1\0TAVREL_FIXTURE_OUT=/t/out\0" matches at its second entry, but "/t/out2" would
            // not match.
            carries = env.compare(at, end == std::string::npos ? std::string::npos : end - at, marker) == 0;
            at = end == std::string::npos ? env.size() : end + 1;
        }
        const std::int64_t pid = std::stoll(name);
        // Liveness is checked again, since the process may have ended while it was being read.
        if (carries && process_alive(pid)) found.push_back(pid);
    }
    return found;
}

bool ShellRun::any_host_alive() const {
    for (auto pid : host_pids()) {
        if (process_alive(pid)) return true;
    }
    return false;
}

platform::ExitStatus ShellRun::start_again(std::chrono::milliseconds limit, const std::filesystem::path& cwd,
                                          std::vector<std::string> args,
                                          const std::vector<std::pair<std::string, std::string>>& env,
                                          const std::filesystem::path& program) const {
    platform::Command command;
    command.program = program.empty() ? root() / "tavrel-desktop" : program;
    command.args = std::move(args);
    if (!cwd.empty()) command.current_dir = cwd;
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::null_device;
    command.stderr_mode = platform::StdioMode::null_device;
    // `root()` is dir_/installed, so this is the same data folder that `start` uses.
    command.set_env("TAVREL_DESKTOP_DATA_DIR", (root().parent_path() / "data").string());
    command.set_env("TAVREL_FIXTURE_OUT", out().string());
    // The dialog is always suppressed here, and all three streams go to the null device.
    command.set_env("TAVREL_NO_DIALOG", "1");
    for (const auto& [name, value] : env) command.set_env(name, value);
    auto child = platform::spawn(command);
    if (!child.ok()) throw std::runtime_error(child.error());
    std::optional<platform::ExitStatus> status;
    eventually(limit, [&] {
        auto ended = child->try_wait();
        if (ended.ok() && ended.value()) status = *ended.value();
        return status.has_value();
    });
    if (!status) {
        (void)child->kill();
        (void)child->wait();
        // On timeout the child is killed and reaped, and this status stands for the exit code -1
        // of the header.
        return platform::ExitStatus{true, -1};
    }
    return *status;
}

std::uint16_t free_port() {
    auto port = pick_loopback_port();
    // No port means no usable test, so the error is thrown rather than returned.
    if (!port.ok()) throw std::runtime_error(port.error());
    return port.value();
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The next search starts one past the last match, so overlaps count. "aaa" holds "aa" twice,
    // and an empty needle matches at every position, giving text.size() + 1.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace tavrel::test
