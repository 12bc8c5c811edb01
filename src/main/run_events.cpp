#include "main/run_events.h"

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
        case RunEventKind::exit:
            // The exit is never prevented: the App Host is stopped and the
            // application ends.
            stop_host_of(app);
            break;
        default:
            break;
    }
}

}  // namespace tavrel
