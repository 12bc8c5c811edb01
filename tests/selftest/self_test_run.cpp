/*
 * Builds a throwaway installed copy of the shell in a temp folder, runs it there, and reports what
 * the run did. The constructor lays out the executable, its companion programs, host/, node/ and
 * control/ as the SelfTestLayout picks; start() and run() then launch the copy with a private
 * environment. A random mark passed as TAVREL_TEST_MARK tags every process of the run.
 * processes_marked() finds those processes through /proc, so run() can report leftovers and the
 * destructor can kill them.
 */
#include "self_test_run.h"

#include <random>
#include <stdexcept>

#include "platform/child_output.h"
#include "window_watch.h"

#if !defined(TAVREL_SHELL_BINARY) || !defined(TAVREL_TEST_NODE) || !defined(TAVREL_TEST_PYTHON) || \
    !defined(TAVREL_TEST_SOURCE_ROOT) || !defined(TAVREL_SELF_TEST_FIXTURES)
#error "the self-test tests need the shell, Node, Python, the source root and their fixtures"
#endif

namespace tavrel::test {

namespace fs = std::filesystem;

namespace {

fs::path own_fixture(std::string_view name) { return fs::path(TAVREL_SELF_TEST_FIXTURES) / name; }

// Dumping the path as a JSON string gives a valid JavaScript string literal, with quotes and
// backslashes escaped; /x/record.mjs becomes import "/x/record.mjs"; plus a newline.
std::string import_line(const fs::path& module) { return "import " + nlohmann::json(module.string()).dump() + ";\n"; }

}  // namespace

SelfTestInstall::SelfTestInstall(const SelfTestLayout& layout) : layout_(layout) {
    std::random_device random;
    // Two random numbers joined by a hyphen, e.g. "123-456", so that concurrent installs carry
    // different marks.
    mark_ = std::to_string(random()) + "-" + std::to_string(random());
    fs::create_directories(out());
    fs::create_directories(data());
    fs::create_directories(temp());
    fs::create_directories(executable().parent_path());
    // A copy: the shell looks for its resources from the file it runs from.
    fs::copy_file(TAVREL_SHELL_BINARY, executable());
    // The companion programs are copied from the folder that holds the built shell into the folder
    // that holds the copy, alongside it.
    for (const char* program : {"tavrel-window.so", "tavrel-error-box", "tavrel-keeper"})
        fs::copy_file(fs::path(TAVREL_SHELL_BINARY).parent_path() / program, executable().parent_path() / program);

    const fs::path res = root();
    // record.mjs is imported ahead of the chosen host module, so its code runs first, even for
    // hosts that exit at once.
    std::string entry = import_line(own_fixture("record.mjs"));
    switch (layout.host) {
        case HostKind::reference:
            entry += import_line(fs::path(TAVREL_TEST_SOURCE_ROOT) / "host" / "server" / "index.mjs");
            break;
        case HostKind::exits_at_once:
            entry += import_line(own_fixture("exit-1.mjs"));
            break;
        case HostKind::forbidden_as_string:
            entry += import_line(own_fixture("forbidden-string.mjs"));
            break;
        case HostKind::never_healthy:
            entry += import_line(own_fixture("never-healthy.mjs"));
            break;
        case HostKind::status_answer:
            entry += import_line(own_fixture("status-answer.mjs"));
            break;
        case HostKind::drips:
            entry += import_line(own_fixture("drips.mjs"));
            break;
        case HostKind::late_listen:
            entry += import_line(own_fixture("late-listen.mjs"));
            break;
        case HostKind::daemon_listener:
            entry += import_line(own_fixture("daemon-listener.mjs"));
            break;
        case HostKind::late_drip:
            entry += import_line(own_fixture("late-drip.mjs"));
            break;
    }
    write_file(res / "host" / "server" / "index.mjs", entry);
    write_file(res / "host" / "dist" / "index.html", "<!doctype html><title>Tavrel</title>\n");
    if (layout.node) {
        fs::create_directories(res / "node" / "bin");
        // node_version_fails takes precedence over node_executable. The script exits 1 only when
        // its whole argument list is exactly --version, and otherwise replaces itself with the
        // real Node.
        if (layout.node_version_fails) {
            write_file(res / "node" / "bin" / "node", std::string("#!/bin/sh\n[ \"$*\" = --version ] && exit 1\nexec ") +
                                                          TAVREL_TEST_NODE + " \"$@\"\n");
            // Without owner execute permission the script could not be run as node.
            fs::permissions(res / "node" / "bin" / "node", fs::perms::owner_all);
        } else if (layout.node_executable) {
            // A symlink, so the real Node runs from its own location.
            fs::create_symlink(TAVREL_TEST_NODE, res / "node" / "bin" / "node");
        } else {
            write_file(res / "node" / "bin" / "node", "not a program\n");
        }
    }
    if (layout.control != ControlKind::none) {
        fs::create_directories(res / "control" / "python" / "bin");
        fs::copy_file(own_fixture("python-3.12"), res / "control" / "python" / "bin" / "python3");
        // Any kind other than reference, capitalised_python or version_scripted gets
        // control-creates-folder.py, because none was excluded above.
        const fs::path program = layout.control == ControlKind::reference
                                     ? fs::path(TAVREL_TEST_SOURCE_ROOT) / "control" / "tavrel.py"
                                 : layout.control == ControlKind::capitalised_python
                                     ? own_fixture("control-capitalised.py")
                                 : layout.control == ControlKind::version_scripted
                                     ? own_fixture("control-version.py")
                                     : own_fixture("control-creates-folder.py");
        fs::copy_file(program, res / "control" / "tavrel.py");
    }
}

SelfTestInstall::~SelfTestInstall() { end_processes_marked(mark_); }

platform::ChildProcess SelfTestInstall::start(const std::vector<std::string>& args,
                                              const std::vector<std::pair<std::string, std::string>>& env) {
    platform::Command command;
    command.program = executable();
    command.args = args;
    // The working directory is the temp root, not the install folder.
    command.current_dir = dir_.path();
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::pipe;
    // Nothing here turns the message box off: the self-test must do that itself.
    command.remove_env("TAVREL_NO_DIALOG");
    // The fixed variables are set first and the caller's pairs are applied after them.
    command.set_env("TAVREL_DESKTOP_DATA_DIR", data().string());
    command.set_env("TAVREL_FIXTURE_OUT", out().string());
    command.set_env("TMPDIR", temp().string());
    command.set_env("TAVREL_TEST_PYTHON", TAVREL_TEST_PYTHON);
    command.set_env("TAVREL_TEST_MARK", mark_);
    for (const auto& [name, value] : env) command.set_env(name, value);
    auto child = platform::spawn(command);
    // A failed spawn becomes an exception carrying the platform's error text.
    if (!child.ok()) throw std::runtime_error(child.error());
    return std::move(child.value());
}

SelfTestOutcome SelfTestInstall::run(const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
    SelfTestOutcome outcome;
    // Waiting for the notification daemon before the watch subscribes means the daemon's start-up
    // windows are made before the watch is listening. Creating the watch before start() means
    // every window the run makes is seen.
    WindowWatch::wait_for_notification_daemon(std::chrono::seconds(10));
    WindowWatch watch;
    if (!watch.connected()) throw std::runtime_error("the self-test tests need a display");
    platform::ChildProcess child = start(args, env);
    auto ended = platform::collect_child_output(
        child, platform::OutputLimits{.max_bytes = 1 << 20, .time_limit = std::chrono::minutes(3)});
    if (!ended.ok()) throw std::runtime_error(ended.error());
    // A timeout is reported as text in the same field as an exit status.
    outcome.exit = ended->timed_out ? "still running after 3 minutes" : ended->status.text();
    outcome.out = std::move(ended->out);
    outcome.err = std::move(ended->err);
    outcome.windows = watch.windows_made();
    // The App Host and every other child were ended before the report; a
    // short grace only for the system to finish tearing them down.
    eventually(std::chrono::seconds(5), [&] { return processes_marked(mark_).empty(); });
    outcome.left_running = processes_marked(mark_);
    return outcome;
}

std::optional<nlohmann::json> SelfTestInstall::host_launch() const {
    const std::string text = read_file(out() / "host-launch.json");
    // Read while the App Host may still be writing it: half a record is none.
    auto launch = nlohmann::json::parse(text, nullptr, false);
    if (launch.is_discarded()) return std::nullopt;
    return launch;
}

std::vector<std::string> processes_marked(const std::string& mark) {
    std::vector<std::string> found;
    const std::string needle = "TAVREL_TEST_MARK=" + mark;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Skips /proc entries that are not process ids, such as "self".
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!process_alive(std::stoll(pid))) continue;
        const std::string environ = read_file(entry.path() / "environ");
        if (std::string_view(environ).find(needle) == std::string_view::npos) continue;
        // Each entry is the pid, a space, then the process name. end_processes_marked relies on
        // this: stoll reads "4242 node" as 4242.
        found.push_back(pid + " " + read_file(entry.path() / "comm"));
    }
    return found;
}

std::vector<std::string> end_processes_marked(const std::string& mark) {
    auto found = processes_marked(mark);
    // Only processes found by this one scan are killed; a process started after the scan is not.
    for (const auto& process : found) kill_pid(std::stoll(process));
    return found;
}

}  // namespace tavrel::test
