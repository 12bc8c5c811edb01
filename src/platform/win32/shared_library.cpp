#include "platform/shared_library.h"

#include <windows.h>

#include "platform/display_path.h"
#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace tavrel::platform {

Result<LoadedLibrary> LoadedLibrary::load(const std::string& file_name) {
    // The program's folder and the system folders only: a library of the
    // same name in the current folder is never taken.
    HMODULE module = ::LoadLibraryExW(win32::widen(file_name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr)
        return make_error("the library " + file_name + " cannot be loaded: " + last_os_error_text());
    return LoadedLibrary(module, file_name);
}

Result<LoadedLibrary> LoadedLibrary::load_file(const std::filesystem::path& path) {
    const std::string shown = display_path(path);
    if (!path.is_absolute()) return make_error("the library " + shown + " cannot be loaded: it is not named by a full path");
    // Its own folder and the system folder for what it needs in turn; never
    // the current folder or PATH.
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return make_error("the library " + shown + " cannot be loaded: " + last_os_error_text());
    return LoadedLibrary(module, shown);
}

Result<void*> LoadedLibrary::symbol(const char* name) const {
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (address == nullptr)
        return make_error("the library " + file_name_ + " has no " + name + ": " + last_os_error_text());
    return reinterpret_cast<void*>(address);
}

}  // namespace tavrel::platform
