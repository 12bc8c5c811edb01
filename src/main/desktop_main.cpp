#include "main/desktop_main.h"

#include <system_error>

#include "desktoplog/data_dir.h"
#include "desktoplog/log.h"
#include "desktoplog/panic_hook.h"
#include "desktoplog/report.h"
#include "main/run_app.h"
#include "main/self_test.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fail_fast.h"
#include "platform/self_process.h"
#include "platform/std_stream.h"
#include "platform/job.h"
#include "platform/os_version.h"
#include "platform/process_info.h"
#include "platform/thread.h"

namespace tavrel {
DesktopStart prepare_desktop_process(platform::FileTime (*start_clock)()) {
    platform::prepare_std_streams();
    platform::mark_main_thread();
    // Recorded now, while the path still names this program: a restart
    // after an update starts the file found there.
    (void)platform::own_executable();
    // Panics before the crash hook is chained still end the process at once,
    // through the default hook alone.
    install_panic_sources();

    DesktopStart start;
    // Arguments keep their bytes: a path that is not valid UTF-8 still names
    // its file.
    if (auto args = platform::own_arguments()) start.args = std::move(args).value();
    start.self_test_report = self_test_report_path(start.args);
    const bool show_dialog =
        !start.self_test_report && !platform::env_lookup("TAVREL_NO_DIALOG").exists();

    const auto folder = logs_dir();
    const auto log_path = folder / ("desktop-" + format_filetime(start_clock()) + ".log");
    if (auto claimed = claim_data_dir(); !claimed) {
        set_desktop_log(DesktopLog{log_path, LogHandle(), show_dialog, false});
        fail_start(claimed.error());
    }

    // Reached through the folder the claim opened, not by its name.
    const auto held = held_logs_dir();
    std::error_code ec;
    std::filesystem::create_directories(held, ec);
    prune_logs(held, "desktop-", true);
    prune_logs(held, "desktop-crash-", false);

    LogHandle file = open_log_handle(held / log_path.filename());
    log_line(file, "shell", "Tavrel desktop 0.2.19 starting (pid " + std::to_string(platform::current_process_id()) + ")");
    log_line(file, "shell", platform::os_version_text());
    set_desktop_log(DesktopLog{log_path, file, show_dialog});

    PanicHook previous = take_panic_hook();
    set_panic_hook([previous](const PanicInfo& info) {
        previous(info);
        crash_panic_hook(info);
    });

    if (!platform::enter_kill_on_close_job()) {
        (void)platform::write_std_stream_now(platform::StdStream::error, kJobFailureLine);
    }
    return start;
}

void desktop_main() {
    DesktopStart start = prepare_desktop_process();
    if (!start.self_test_report) run_app();
    platform::exit_process(run_self_test(*start.self_test_report));
}

}  // namespace tavrel
