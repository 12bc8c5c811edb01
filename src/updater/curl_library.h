#pragma once
// libcurl, loaded when the updater first needs it: the library and the TLS
// stack under it take megabytes of memory that a run which never checks for
// an update has no use for.

#include <curl/curl.h>

#include "platform/result.h"

namespace tavrel {

struct CurlLibrary {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_strerror) url_strerror;
};

// Loaded and set up once, by the first caller; later callers get the same
// table, or the same reason why there is none.
Result<const CurlLibrary*> curl_library();

}  // namespace tavrel
