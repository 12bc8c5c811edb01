#include "main/run_app.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "context/app_context.h"
#include "context/asset_table_embedded.h"
#include "desktoplog/data_dir.h"
#include "desktoplog/log.h"
#include "desktoplog/report.h"
#include "framework/app_builder.h"
#include "main/host_records.h"
#include "main/main_window.h"
#include "main/run_events.h"
#include "main/setup_app.h"
#include "main/window_events.h"
#include "platform/thread.h"

namespace tavrel {

namespace {
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
}

void run_app() {
    AppBuilder builder;
    builder.plugin(single_instance_plugin(on_second_instance))
        .plugin(shell_plugin())
        .plugin(updater_plugin())
        .plugin(notification_plugin());
    builder.manage<HostProcess>().manage<HostPort>().manage<ShutdownToken>();
    // The App Host starts before the window back end loads, and the two
    // start side by side; the setup hook finds it started.
    auto early = std::make_shared<EarlySetup>();
    builder.prestart([early](AppStart& start) { *early = begin_setup(start); });
    builder.setup([early](App& app) -> Result<void> {
        setup_app(app, *early);
        return {};
    });
    builder.on_window_event(handle_window_event);
    const auto log_shell_line = [](const std::string& why) {
        if (auto log = current_log()) log_line(*log, "shell", why);
    };
    // The page's storage stays in the data folder beside the logs.
    builder.settings({.program_name = "tavrel-desktop",
                      .web_data_dir = data_dir() / "webview",
                      .asset_scheme = "tavrel",
                      .on_restart_failure = log_shell_line,
                      .on_toolkit_end = log_shell_line});

    std::optional<AppContext> context;
    const EmbeddedAssetTable assets = embedded_asset_table();
    auto joined = platform::run_on_thread_and_join(
        kContextStack, [&context, assets] { context = build_context_on_thread(assets); });
    if (!joined) panic("unable to create thread with 8MiB stack: " + joined.error());

    const std::shared_ptr<ManagedState> state = builder.state();
    auto built = builder.build(std::move(*context));
    // An App Host started before the failure ends before it is reported.
    if (!built) fail_after_early_setup(*state, *early, "the Tavrel application could not be built: " + built.error());
    (*built)->run(handle_run_event);
    std::abort();  // run ends the process
}

}  // namespace tavrel
