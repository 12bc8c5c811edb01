#include "main/setup_app.h"

#include <chrono>

#include "desktoplog/log.h"
#include "desktoplog/prefs.h"
#include "desktoplog/report.h"
#include "main/health_wait.h"
#include "main/host_launch.h"
#include "main/host_launch_bridge.h"
#include "main/host_output.h"
#include "main/host_records.h"
#include "main/host_stop.h"
#include "main/installed_layout.h"
#include "main/listen_wait.h"
#include "main/main_window_open.h"
#include "main/port_choice.h"
#include "main/renderer_recovery.h"
#include "main/resource_root.h"
#include "main/start_bound.h"
#include "main/tokens.h"
#include "platform/display_path.h"
#include "platform/env.h"
#include "platform/fail_fast.h"
#include "platform/job.h"
#include "platform/self_process.h"
#include "platform/thread.h"

namespace tavrel {

namespace {

constexpr std::chrono::seconds kHostHealthLimit{60};

template <class T>
T& record(ManagedState& state) {
    T* found = state.try_get<T>();
    if (found == nullptr) panic("the App Host records are not in the managed state");
    return *found;
}

void start_relay(platform::PipeReader pipe, HostStream stream, const LogHandle& log) {
    // Counted before the thread exists, so an exit right after the App
    // Host's start still waits for it.
    auto running = std::make_shared<HostOutputRelays::Running>(host_output_relays().start());
    auto started = platform::start_detached_thread(
        [pipe = std::make_shared<platform::PipeReader>(std::move(pipe)), stream, log, running]() mutable {
            pump_host_output(std::move(*pipe), stream, "host", log);
            running.reset();
        });
    if (!started.ok()) panic("failed to spawn thread: " + started.error());
}

std::string window_limit_text(std::chrono::milliseconds limit) {
    return "the window toolkit did not answer within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
           " s while the Tavrel window was being opened (a display that stopped answering, for one)";
}

void report_foreign_exit(int code) {
    platform::kill_job_processes();
    report_start_failure("the window toolkit or its web engine ended the program with exit code " +
                         std::to_string(code));
}

// The first part up to the App Host's start. A failure is held for the
// setup hook; nothing started before it needs ending.
Result<void> start_host(AppStart& start, EarlySetup& early) {
    HostProcess& process = record<HostProcess>(start.state());
    HostPort& port_record = record<HostPort>(start.state());
    ShutdownToken& token_record = record<ShutdownToken>(start.state());

    const std::filesystem::path root = choose_resource_root(start.resource_dir(), development_root());
    const std::uint16_t preferred = preferred_host_port(load_shell_prefs().port);
    clear_port_notice();
    const auto port = choose_host_port(preferred);
    if (!port) return make_error(port.error());
    std::string shutdown_token = random_token_hex();

    HostLaunch launch;
    launch.root = root;
    auto files = locate_host_files(root);
    if (!files) return make_error(files.error());
    launch.files = std::move(*files);
    auto node = find_node_runtime(root);
    if (!node) return make_error(node.error());
    launch.node = std::move(*node);
    launch.port = *port;
    launch.shutdown_token = shutdown_token;
    launch.port_notice = current_port_notice();
    if (auto server_url = platform::env_lookup("TAVREL_SERVER_URL"); server_url.is_text()) {
        launch.server_url = server_url.value;
    }
    launch.bridge = start_shell_bridge(start.app_when_built());
    launch.app_version = start.context().package.version.text();
    platform::Command command = host_command(launch);

    {
        std::lock_guard lock(token_record.lock);
        token_record.token = std::move(shutdown_token);
    }

    const auto node_named = find_node_runtime(root);
    if (!node_named) return make_error(node_named.error());
    const std::optional<LogHandle> log = current_log();
    if (log) {
        command.stdout_mode = platform::StdioMode::pipe;
        command.stderr_mode = platform::StdioMode::pipe;
    }
    auto child = platform::spawn(command);
    if (!child.ok()) {
        return make_error("could not start the App Host on " + platform::display_path(*node_named) + ": " +
                          child.error());
    }
    if (log) {
        if (auto out = child->take_stdout()) start_relay(std::move(*out), HostStream::standard_output, *log);
        if (auto err = child->take_stderr()) start_relay(std::move(*err), HostStream::standard_error, *log);
    }
    // Every process below the App Host's keeper is the App Host's, also one
    // that Node started in a session of its own through a shell.
    early.host_tree = child->tree_root();
    {
        std::lock_guard lock(process.lock);
        process.child.emplace(std::move(child.value()));
    }
    {
        std::lock_guard lock(port_record.lock);
        port_record.port = *port;
    }
    early.port = *port;
    return {};
}

}  // namespace

// Every start failure ends the App Host before it is reported.
void fail_setup(ManagedState& state, std::string_view text) {
    kill_host(record<HostProcess>(state));
    // What the App Host said before it ended belongs in the log before the failure.
    (void)host_output_relays().wait_until_done(kHostOutputEndLimit);
    fail_start(text);
}

void fail_after_early_setup(ManagedState& state, const EarlySetup& early, std::string_view text) {
    if (early.bound && !early.bound->finish()) platform::wait_for_process_end();
    fail_setup(state, text);
}

EarlySetup begin_setup(AppStart& start) {
    EarlySetup early;
    if (platform::env_lookup("TAVREL_DESKTOP_TEST_PANIC").exists()) return early;
    early.ran = true;
    // The App Host starts before the window toolkit is built: from here on a
    // toolkit that stops answering (a display that stalls after its check)
    // is held to the start's bound, so that the App Host never waits on it
    // for good.
    const auto window_limit = first_window_limit(platform::env_lookup("TAVREL_DESKTOP_TEST_WINDOW_LIMIT"));
    early.bound = std::make_shared<StartBound>(
        window_limit, [&state = start.state(), window_limit] { fail_setup(state, window_limit_text(window_limit)); });
    if (auto started = start_host(start, early); !started) early.failure = started.error();
    return early;
}

void setup_app(App& app, const EarlySetup& early) {
    if (platform::env_lookup("TAVREL_DESKTOP_TEST_PANIC").exists()) {
        panic("TAVREL_DESKTOP_TEST_PANIC is set: the app panics on purpose");
    }
    if (!early.ran) panic("the App Host was not started before the setup");
    if (early.failure) fail_after_early_setup(app.state(), early, *early.failure);
    HostProcess& process = record<HostProcess>(app.state());
    const std::uint16_t port = early.port;
    const std::int64_t host_tree = early.host_tree;

    // The web engine starts here, while Node does (nothing is shown before
    // the App Host is healthy), and goes on starting while the health wait
    // runs beside it: should it end the process on its own way out, that
    // still becomes a start-failure report.
    platform::on_foreign_exit(report_foreign_exit);
    StartBound& bound = *early.bound;
    app.start_web_engine();

    const HostExitProbe host_exit = [&process]() -> Result<std::optional<platform::ExitStatus>> {
        std::lock_guard lock(process.lock);
        if (!process.child) return std::optional<platform::ExitStatus>();
        return process.child->try_wait();
    };
    // The health wait has its own bound; the window has the whole one after
    // it. The engine goes on starting during the wait, so the clock starts
    // again the moment the App Host is healthy, also should the engine hold
    // this thread then.
    bound.pause();
    std::optional<Result<void>> healthy;
    app.run_while_engine_starts([&] {
        healthy = wait_for_host_health(port, kHostHealthLimit, host_exit, kHealthPause,
                                       host_listener_gate(port, host_tree));
        if (healthy->ok()) bound.resume();
    });
    if (!healthy->ok()) fail_setup(app.state(), healthy->error());

    auto window = open_main_window(app, port);
    if (!bound.finish()) platform::wait_for_process_end();
    if (!window.ok()) fail_setup(app.state(), "the Tavrel window could not be opened: " + window.error());
    // Without the hook the window stays open; the page is then not reloaded after a renderer crash.
    request_renderer_failure_hook(window.value(), port, install_process_failure_hook);
}

}  // namespace tavrel
