#include "platform/shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/display_path.h"
#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

// dlerror's text belongs to the calling thread, but is only good until the
// next dl call on any thread in some C libraries.
std::mutex g_dl_lock;

std::string dl_error_text() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

Result<LoadedLibrary> LoadedLibrary::load(const std::string& file_name) {
    std::lock_guard guard(g_dl_lock);
    void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return make_error("the library " + file_name + " cannot be loaded: " + dl_error_text());
    return LoadedLibrary(handle, file_name);
}

Result<LoadedLibrary> LoadedLibrary::load_file(const std::filesystem::path& path) {
    const std::string shown = display_path(path);
    if (!path.is_absolute()) return make_error("the library " + shown + " cannot be loaded: it is not named by a full path");
    // The loader would wait for ever on a FIFO, and read a device as long
    // as it gives bytes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return make_error("the library " + shown + " cannot be loaded: " + last_os_error_text());
    if (!S_ISREG(st.st_mode)) return make_error("the library " + shown + " cannot be loaded: it is not a regular file");
    std::lock_guard guard(g_dl_lock);
    // A name with a slash is opened as it is: no search path takes part.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return make_error("the library " + shown + " cannot be loaded: " + dl_error_text());
    return LoadedLibrary(handle, shown);
}

Result<void*> LoadedLibrary::symbol(const char* name) const {
    std::lock_guard guard(g_dl_lock);
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr)
        return make_error("the library " + file_name_ + " has no " + name + ": " + dl_error_text());
    return address;
}

}  // namespace tavrel::platform
