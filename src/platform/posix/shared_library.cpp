#include "platform/shared_library.h"

#include <dlfcn.h>

#include <mutex>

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

Result<void*> LoadedLibrary::symbol(const char* name) const {
    std::lock_guard guard(g_dl_lock);
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr)
        return make_error("the library " + file_name_ + " has no " + name + ": " + dl_error_text());
    return address;
}

}  // namespace tavrel::platform
