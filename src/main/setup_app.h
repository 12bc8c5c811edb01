#pragma once
// The application's setup: runs once on the event-loop thread before the
// ready run event; starts the App Host and opens the main window. Every
// failure inside it ends the process there.

#include "framework/app.h"

namespace tavrel {

void setup_app(App& app);

}  // namespace tavrel
