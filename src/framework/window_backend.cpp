/*
 * Loads the window back end by finding this program's own executable, opening the back-end library
 * in that folder, looking up the exported entry function and calling it. Any failure along that
 * path becomes the returned error instead of a back end.
 */
#include "framework/window_backend.h"

#include "platform/display_path.h"
#include "platform/layout_names.h"
#include "platform/self_process.h"
#include "platform/shared_library.h"

namespace tavrel {
namespace {

Result<WindowBackend> load() {
    auto executable = platform::own_executable();
    if (!executable) return make_error("the window back end cannot be found: " + executable.error());
    // Beside the executable and nowhere else: not the current folder, not a
    // search path.
    auto library = platform::LoadedLibrary::load_file(executable->parent_path() /
                                                      platform::window_backend_file_name());
    if (!library) return make_error(library.error());
    auto entry = library->symbol(kWindowBackendEntry);
    if (!entry) return make_error(entry.error());
    WindowBackend backend = reinterpret_cast<WindowBackendEntry>(*entry)();
    // A null result from the entry function is turned into an error here, so a successful result
    // never holds a null back end.
    if (backend == nullptr) return make_error("the library " + library->file_name() + " gives no window back end");
    return backend;
}

}  // namespace

Result<WindowBackend> load_window_backend() {
    // A function-local static, so load runs on the first call only, and concurrent first calls
    // wait for it. A failure is kept as well, so later calls never retry.
    static const Result<WindowBackend> loaded = load();
    return loaded;
}

}  // namespace tavrel
