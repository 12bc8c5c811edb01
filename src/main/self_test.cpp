/*
 * Runs the installed program's self-test: a fixed sequence of checks, each recorded as a named
 * step with a pass flag and a detail, then handed to write_self_test_report, whose value
 * run_self_test returns. The resource root is found first, then the App Host entry, the UI build
 * and the private Node runtime are checked. Without a runtime, a free loopback port or a started
 * App Host, the report is written at once with that error. Otherwise the App Host runs on the
 * picked port, is probed over HTTP, the control component's Python and its no-download notice are
 * checked, and the App Host is killed and reaped before the final report.
 */
#include "main/self_test.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "identity/loopback_client.h"
#include "identity/white_space.h"
#include "main/health_wait.h"
#include "main/listen_wait.h"
#include "main/installed_layout.h"
#include "main/loopback_port.h"
#include "main/resource_root.h"
#include "platform/child_output.h"
#include "platform/display_path.h"
#include "platform/job.h"
#include "platform/layout_names.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/private_dir.h"
#include "platform/process_info.h"
#include "platform/self_process.h"
#include "platform/temp_dir.h"
#include "platform/utf8.h"

namespace tavrel {

namespace {

namespace fs = std::filesystem;

// How long the App Host has to answer its health URL.
constexpr std::chrono::seconds kSelfTestHealthLimit{45};
// The children the self-test waits for print a line or two. The bounds keep
// a runtime that hangs or floods its output from holding the self-test.
constexpr platform::OutputLimits kChildLimits{.max_bytes = 1 << 20, .time_limit = std::chrono::minutes(2)};

// The App Host's folder, its server entry and its UI build folder, all derived from one host
// folder.
struct HostLayout {
    fs::path host_dir;
    fs::path entry;
    fs::path dist;
};

// Steps keep the order they were recorded in; any_failed is false for an empty list.
class StepList {
public:
    void record(std::string name, bool ok, std::string detail) {
        steps_.push_back(SelfTestStep{std::move(name), ok, std::move(detail)});
    }
    bool any_failed() const {
        for (const auto& step : steps_)
            if (!step.ok) return true;
        return false;
    }
    const std::vector<SelfTestStep>& steps() const { return steps_; }

private:
    std::vector<SelfTestStep> steps_;
};

std::string health_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/health"; }

// The first of the packaged places that holds the App Host entry, else the
// development root.
fs::path check_resources_packaged(StepList& steps) {
    // When the executable's path cannot be read, the folder is empty, no candidate is tried and
    // the development root is used.
    auto own = platform::own_executable();
    const fs::path executable = own.ok() ? own.value() : fs::path();
    const fs::path folder = executable.parent_path();
    std::vector<fs::path> candidates;
    if (!folder.empty()) {
        candidates.push_back(folder);
        const fs::path parent = folder.parent_path();
        // The parent test skips a folder that is its own parent, such as a file system root. E.g.
        // "/opt/x/bin/tavrel" gives "/opt/x/bin", "/opt/x/Resources", "/opt/x/lib/Tavrel" and
        // "/opt/x/lib/tavrel-desktop".
        if (!parent.empty() && parent != folder) {
            candidates.push_back(parent / "Resources");
            candidates.push_back(parent / "lib" / "Tavrel");
            candidates.push_back(parent / "lib" / "tavrel-desktop");
        }
    }
    // The first candidate in that order that holds the entry wins.
    for (const auto& candidate : candidates) {
        if (path_exists(host_entry_under(candidate))) {
            steps.record("resources-packaged", true, platform::display_path(candidate));
            return candidate;
        }
    }
    const fs::path root = development_root();
    // A development layout is recorded as a failed step, yet the remaining checks still run
    // against the development root.
    steps.record("resources-packaged", false,
                 "not a packaged layout; using development root " + platform::display_path(root));
    return root;
}

HostLayout check_host_entry(StepList& steps, const fs::path& root) {
    HostLayout layout;
    // A root that holds the entry uses its own "host" folder; otherwise the sibling "../host" is
    // used, unresolved, e.g. "/src/tavrel/shell/../host".
    layout.host_dir = path_exists(host_entry_under(root)) ? root / "host" : root / ".." / "host";
    layout.entry = layout.host_dir / "server" / "index.mjs";
    layout.dist = layout.host_dir / "dist";
    // Recorded whether or not the entry exists; later steps run either way.
    steps.record("host-entry-present", path_exists(layout.entry), platform::display_path(layout.entry));
    return layout;
}

void check_ui_dist(StepList& steps, const HostLayout& layout) {
    steps.record("ui-dist-present", path_exists(layout.dist / "index.html"), platform::display_path(layout.dist));
}

// Starts the command with its output piped and waits for its end.
Result<platform::ChildOutput> run_to_end(platform::Command command) {
    // With stdin on the null device the child cannot wait for input; both pipes are read under
    // kChildLimits.
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::pipe;
    auto child = platform::spawn(command);
    if (!child.ok()) return make_error(child.error());
    return platform::collect_child_output(child.value(), kChildLimits);
}

Result<fs::path> check_private_node(StepList& steps, const fs::path& root) {
    auto node = find_node_runtime(root);
    if (!node.ok()) {
        steps.record("private-node-runtime", false, node.error());
        return node;
    }
    platform::Command version;
    version.program = node.value();
    version.args = {"--version"};
    auto ran = run_to_end(std::move(version));
    // Passes only when the runtime started, ended within the limit and exited successfully; its
    // version text is not examined. The runtime is returned even when this step fails, so the run
    // goes on.
    const bool ok = ran.ok() && !ran->timed_out && ran->status.success();
    steps.record("private-node-runtime", ok, platform::display_path(node.value()));
    return node;
}

void check_job(StepList& steps) {
    // The detail is fixed text; the pass flag alone carries the result.
    steps.record("shell-contained-in-kill-on-close-job", platform::is_process_in_job(), "IsProcessInJob");
}

// Only what the App Host needs to serve the checks: none of the normal
// start's window, shutdown or bridge variables.
platform::Command self_test_host_command(const fs::path& node, const HostLayout& layout, const fs::path& root,
                                         std::uint16_t port) {
    platform::Command command;
    command.program = node;
    command.args = {platform::path_to_utf8(layout.entry)};
    command.current_dir = layout.host_dir;
    // The port reaches the App Host only through this variable.
    command.set_env("TAVREL_PORT", std::to_string(port));
    command.set_env("TAVREL_DIST", platform::path_to_utf8(layout.dist));
    command.set_env("TAVREL_PACKAGED", "1");
    command.set_env("TAVREL_REAL_ENGINE", "1");
    apply_control_env(command, root);
    command.stdin_mode = platform::StdioMode::null_device;
    // The App Host's output goes to the null device, so no pipe has to be read while it runs.
    command.stdout_mode = platform::StdioMode::null_device;
    command.stderr_mode = platform::StdioMode::null_device;
    return command;
}

Result<platform::ChildProcess> check_host_spawned(StepList& steps, const platform::Command& command) {
    auto child = platform::spawn(command);
    if (!child.ok()) {
        // The same text is recorded as the step's detail and returned as the run's error.
        const std::string text = "spawn failed: " + child.error();
        steps.record("host-spawned", false, text);
        return make_error(text);
    }
    steps.record("host-spawned", true, "pid " + std::to_string(child->pid()));
    return child;
}

void check_host_healthy(StepList& steps, platform::ChildProcess& host, std::uint16_t port) {
    // The wait is bounded by kSelfTestHealthLimit and is handed a poll of the child's exit and a
    // listener gate tied to the port and the child's process tree.
    auto healthy = wait_for_host_health(port, kSelfTestHealthLimit, [&host] { return host.try_wait(); }, kHealthPause,
                                        host_listener_gate(port, host.tree_root()));
    // The detail is the health URL on success, the wait's error otherwise.
    steps.record("host-healthy", healthy.ok(),
                 healthy.ok() ? health_url(port) + " answered 2xx" : healthy.error());
}

// A transport error and an unsuccessful answer both count as failure.
bool get_succeeds(const std::string& url) {
    auto answer = loopback_get_succeeds(url);
    return answer.ok() && answer.value();
}

void check_ui_served(StepList& steps, std::uint16_t port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    steps.record("ui-served", get_succeeds(url), url);
}

void check_api_same_origin(StepList& steps, std::uint16_t port) {
    steps.record("api-reachable-on-same-origin", get_succeeds(health_url(port)), "GET /api/health");
}

std::optional<fs::path> check_control_present(StepList& steps, const fs::path& root) {
    auto control = find_control_component(root);
    steps.record("control-component-present", control.has_value(),
                 control ? platform::display_path(*control) : "no control component under " + platform::display_path(root));
    return control;
}

// The control component's own Python, named as this system lays it out.
fs::path control_python(const fs::path& control) { return control / platform::control_python_in_layout(); }

// The control program on its own Python, isolated from the user's Python
// set-up; `keep_virtual_env` leaves VIRTUAL_ENV to the child.
platform::Command control_command(const fs::path& control, std::vector<std::string> args, bool keep_virtual_env) {
    // The arguments are the path of tavrel.py followed by the caller's arguments.
    platform::Command command;
    command.program = control_python(control);
    command.args = {platform::path_to_utf8(control / "tavrel.py")};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.current_dir = control;
    // Removing PYTHONHOME and PYTHONPATH, and setting PYTHONNOUSERSITE, keeps the user's Python
    // set-up and user site-packages out of the child; PYTHONDONTWRITEBYTECODE stops .pyc files
    // being written into the component.
    command.remove_env("PYTHONHOME");
    command.remove_env("PYTHONPATH");
    if (!keep_virtual_env) command.remove_env("VIRTUAL_ENV");
    command.set_env("PYTHONNOUSERSITE", "1");
    command.set_env("PYTHONDONTWRITEBYTECODE", "1");
    command.set_env("TAVREL_NO_ACQUIRE", "1");
    return command;
}

// Decodes lossily as UTF-8, so invalid bytes do not stop the text, then trims white space.
std::string trimmed_text(std::string_view bytes) {
    return std::string(trim_white_space(platform::utf8_lossy(bytes)));
}

}  // namespace

// Two cases: the program ended but a process it started held the pipes, or the program itself
// outlived the limit. Whole seconds are printed, e.g. a two-minute limit reads "120 s".
std::string unfinished_run_text(const std::filesystem::path& program, const platform::ChildOutput& output,
                                std::chrono::milliseconds limit) {
    const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    if (output.output_held) {
        return platform::display_path(program) + " ended with " + output.status.text() +
               ", but a process it started kept its output open; stopped waiting after " + seconds + " s";
    }
    return platform::display_path(program) + " did not end within " + seconds + " s and was stopped";
}

namespace {

// Always uses kChildLimits' limit, the one run_to_end applied.
std::string ran_too_long(const fs::path& program, const platform::ChildOutput& output) {
    return unfinished_run_text(program, output, kChildLimits.time_limit);
}

void check_control_python(StepList& steps, const fs::path& control) {
    const fs::path python = control_python(control);
    auto ran = run_to_end(control_command(control, {"--version"}, false));
    if (!ran.ok()) {
        steps.record("control-runs-on-bundled-python", false,
                     "could not start " + platform::display_path(python) + ": " + ran.error());
        return;
    }
    if (ran->timed_out) {
        steps.record("control-runs-on-bundled-python", false, ran_too_long(python, *ran));
        return;
    }
    const std::string text = trimmed_text(ran->out);
    // Passes only on a successful exit whose output contains lowercase "python 3.12" and the
    // control folder's display path.
    const bool ok = ran->status.success() && text.find("python 3.12") != std::string::npos &&
                    text.find(platform::display_path(control)) != std::string::npos;
    // Standard output is the detail, or standard error when the output is empty.
    steps.record("control-runs-on-bundled-python", ok, text.empty() ? trimmed_text(ran->err) : text);
}

// "Some(5)" for an exit code; a death by a signal has none.
std::string exit_code_text(const platform::ExitStatus& status) {
    // E.g. exit code 5 gives "Some(5)"; a death by a signal gives "None".
    return status.by_signal ? "None" : "Some(" + std::to_string(status.code) + ")";
}

// Errors are ignored, so a missing folder is not a failure.
void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void check_engine_missing(StepList& steps, const fs::path& control) {
    constexpr std::string_view name = "engine-missing-is-a-notice-not-a-download";
    // The components folder sits in a private folder of the shell's own, so
    // that nothing another user placed in the shared temporary folder can
    // stand in for it or be removed in its place.
    auto private_dir = platform::make_private_dir(platform::temp_dir(), "tavrel-self-test-");
    if (!private_dir.ok()) {
        steps.record(std::string(name), false, private_dir.error());
        return;
    }
    // The name carries the process id; the folder is removed before the run, so its existence
    // afterwards can only come from the run.
    const fs::path components =
        private_dir.value() / ("tavrel-self-test-components-" + std::to_string(platform::current_process_id()));
    remove_folder(components);
    // Here VIRTUAL_ENV is kept for the child.
    auto ran = run_to_end(control_command(
        control, {"components", "engine", "--backend", "cuda", "--output", "json", "--components-dir", platform::path_to_utf8(components)},
        true));
    if (!ran.ok()) {
        steps.record(std::string(name), false, ran.error());
    } else if (ran->timed_out) {
        steps.record(std::string(name), false, ran_too_long(control_python(control), *ran));
    } else {
        const bool notice = platform::utf8_lossy(ran->out).find("never downloads an engine") != std::string::npos;
        const bool created = path_exists(components);
        // Passes only on exit code 5 without a signal, with the notice in standard output and with
        // no components folder created.
        const bool ok = !ran->status.by_signal && ran->status.code == 5 && notice && !created;
        steps.record(std::string(name), ok,
                     "exit " + exit_code_text(ran->status) + "; notice=" + (notice ? "true" : "false") +
                         "; folder created=" + (created ? "true" : "false"));
    }
    // Cleanup runs after every outcome of the run, the components folder first, then the private
    // folder.
    remove_folder(components);
    remove_folder(private_dir.value());
}

void check_host_sees_control(StepList& steps, std::uint16_t port) {
    constexpr std::string_view name = "host-sees-control-and-forbids-acquiring";
    auto answer = loopback_http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/control/status");
    if (!answer.ok()) {
        steps.record(std::string(name), false, answer.error());
        return;
    }
    // With exceptions off, invalid JSON yields a discarded value that is not an object, so member
    // returns null and the step fails instead of throwing.
    const nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
    auto member = [](const nlohmann::json& value, const char* key) -> const nlohmann::json* {
        if (!value.is_object()) return nullptr;
        auto found = value.find(key);
        return found == value.end() ? nullptr : &*found;
    };
    const nlohmann::json* acquisition = member(body, "acquisition");
    const nlohmann::json* forbidden = acquisition ? member(*acquisition, "forbidden") : nullptr;
    // Only a JSON true counts; a string "true" does not.
    const bool acquisition_forbidden = forbidden && forbidden->is_boolean() && forbidden->get<bool>();
    const nlohmann::json* control = member(body, "control");
    const nlohmann::json* python = control ? member(*control, "python") : nullptr;
    const bool control_named = python && python->is_string();
    // The status line must also contain " 200".
    const bool ok = acquisition_forbidden && control_named && answer->status_line.find(" 200") != std::string::npos;
    steps.record(std::string(name), ok,
                 answer->status_line + "; acquisition.forbidden=" + (acquisition_forbidden ? "true" : "false") +
                     "; control=" + (control_named ? "true" : "false"));
}

// The kill's and the wait's results are ignored; the wait reaps the child.
void stop_host(platform::ChildProcess& host) {
    (void)host.kill();
    (void)host.wait();
}

}  // namespace

int run_self_test(const std::string& report_path) {
    StepList steps;
    const fs::path root = check_resources_packaged(steps);
    const HostLayout layout = check_host_entry(steps, root);
    check_ui_dist(steps, layout);
    auto node = check_private_node(steps, root);
    // Without a runtime there is nothing to start, so the report is written with the runtime
    // error.
    if (!node.ok()) return write_self_test_report(report_path, steps.steps(), node.error());
    check_job(steps);

    auto port = pick_loopback_port();
    if (!port.ok()) return write_self_test_report(report_path, steps.steps(), port.error());
    auto host = check_host_spawned(steps, self_test_host_command(node.value(), layout, root, port.value()));
    if (!host.ok()) return write_self_test_report(report_path, steps.steps(), host.error());

    check_host_healthy(steps, host.value(), port.value());
    check_ui_served(steps, port.value());
    check_api_same_origin(steps, port.value());
    // The control steps run only when a component is found; the App Host's control check runs in
    // both cases.
    if (auto control = check_control_present(steps, root)) {
        check_control_python(steps, *control);
        check_engine_missing(steps, *control);
    }
    check_host_sees_control(steps, port.value());

    // The App Host is stopped before the report is written.
    stop_host(host.value());
    // The message is empty only when every recorded step passed.
    return write_self_test_report(report_path, steps.steps(), steps.any_failed() ? "one or more steps failed" : "");
}

}  // namespace tavrel
