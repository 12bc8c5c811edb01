#pragma once
// The program's answer to the framework's run events: the App Host is stopped
// whenever the application ends.

#include "framework/app.h"
#include "framework/events.h"

namespace tavrel {

void handle_run_event(App& app, RunEvent& event);

}  // namespace tavrel
