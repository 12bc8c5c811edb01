/*
 * Loads the curl library at run time by file name, binds the functions the updater uses into a
 * CurlLibrary and runs its global set-up. curl_library keeps the outcome, success or error, in a
 * function-local static, so every caller shares one load and a failure is never retried.
 */
#include "updater/curl_library.h"

#include "platform/shared_library.h"

namespace tavrel {
namespace {

// The run-time name of the library this program was built against.
constexpr const char* kCurlFileName = "libcurl.so.4";

// Looks up one symbol and casts its address to the type of `out`; a missing symbol returns the
// loader's error.
template <class Function>
Result<void> bind(const platform::LoadedLibrary& library, const char* name, Function& out) {
    auto address = library.symbol(name);
    if (!address) return make_error(address.error());
    out = reinterpret_cast<Function>(*address);
    return {};
}

Result<CurlLibrary> load() {
    auto library = platform::LoadedLibrary::load(kCurlFileName);
    if (!library) return make_error(library.error());
    // Value-initialised, so every pointer starts null.
    CurlLibrary api{};
    // A local rather than a member, since it is called only here.
    decltype(&curl_global_init) global_init = nullptr;
    // The list builds every bind before the loop runs, so all lookups happen and the first failure
    // in this order is reported.
    for (auto bound : {bind(*library, "curl_global_init", global_init),
                       bind(*library, "curl_easy_init", api.easy_init),
                       bind(*library, "curl_easy_setopt", api.easy_setopt),
                       bind(*library, "curl_easy_perform", api.easy_perform),
                       bind(*library, "curl_easy_getinfo", api.easy_getinfo),
                       bind(*library, "curl_easy_strerror", api.easy_strerror),
                       bind(*library, "curl_easy_cleanup", api.easy_cleanup),
                       bind(*library, "curl_slist_append", api.slist_append),
                       bind(*library, "curl_slist_free_all", api.slist_free_all),
                       bind(*library, "curl_url", api.url),
                       bind(*library, "curl_url_set", api.url_set),
                       bind(*library, "curl_url_cleanup", api.url_cleanup),
                       bind(*library, "curl_url_strerror", api.url_strerror)})
        if (!bound) return make_error(bound.error());
    // Once, before any other thread uses the library.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return make_error(std::string("the network library ") + kCurlFileName + " could not be started");
    return api;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
    // A function-local static: set up once, whichever thread comes first.
    static const Result<CurlLibrary> loaded = load();
    if (!loaded) return make_error(loaded.error());
    // A pointer to the static, valid for the rest of the process.
    return &*loaded;
}

}  // namespace tavrel
