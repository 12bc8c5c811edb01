#pragma once
// The program's answer to the framework's run events: the App Host is stopped
// whenever the application ends.

#include "framework/app.h"
#include "framework/events.h"

namespace tavrel {

void handle_run_event(App& app, RunEvent& event);

// Stops the App Host through the three records the application keeps; the
// first call finds the child and stops it, later ones return at once.
void stop_host_of(App& app);

}  // namespace tavrel
