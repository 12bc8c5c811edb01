// What the program looks up once it has loaded the window back end's
// library (kWindowBackendEntry names it).
#include "framework/window_backend.h"

extern "C" tavrel::WindowBackend tavrel_window_backend() { return &tavrel::build_desktop_app; }
