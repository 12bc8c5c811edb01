#pragma once
// The window back end as a library beside the executable, loaded by its full
// path while the application is built: the program starts without the window
// system's libraries, which take long to load.

#include "framework/app_builder.h"
#include "platform/result.h"

namespace tavrel {

// The function the library exports; it gives the back end's entry point.
inline constexpr const char* kWindowBackendEntry = "tavrel_window_backend";
using WindowBackendEntry = WindowBackend (*)();

// Loads the library once; later calls give the same entry point, or the
// same reason why there is none.
Result<WindowBackend> load_window_backend();

}  // namespace tavrel
