#include "main/run_events.h"

#include "main/host_output.h"
#include "main/host_records.h"
#include "main/host_stop.h"

namespace tavrel {

void stop_host_of(App& app) {
    auto& state = app.state();
    auto* process = state.try_get<HostProcess>();
    auto* port = state.try_get<HostPort>();
    auto* token = state.try_get<ShutdownToken>();
    if (process && port && token) shutdown_host(*process, *port, *token);
}

void handle_run_event(App& app, RunEvent& event) {
    switch (event.kind) {
        case RunEventKind::exit_requested:
            // The exit is never prevented: the App Host is stopped and the
            // application ends.
            stop_host_of(app);
            break;
        case RunEventKind::exit:
            stop_host_of(app);
            // The App Host's last lines may still be on their way to the log.
            (void)host_output_relays().wait_until_done(kHostOutputEndLimit);
            break;
        default:
            break;
    }
}

}  // namespace tavrel
