/*
 * Fetches one URL into memory with libcurl under the request's limits. http_get first rejects a
 * scheme the settings forbid, then sets up one easy handle whose header and write callbacks share
 * a Transfer record through HEADERDATA and WRITEDATA. on_header keeps the Content-Length of the
 * answer being received, and on_data checks the status and size before storing each chunk; either
 * can stop the transfer by returning 0. After easy_perform, http_get reads the flags those
 * callbacks set before it reads curl's own code, so a refused status or a size cap gives its own
 * error text instead of a generic write failure.
 */
#include "framework/updater/download.h"

#include "updater/curl_library.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace tavrel {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Header lines arrive with their CR LF, so the end also drops those; the front only drops spaces
// and tabs.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A refused redirect leaves the transfer at the address it was sent to.
bool redirected_to_http(const CurlLibrary& api, CURL* curl) {
    // Used only to word the error for CURLE_UNSUPPORTED_PROTOCOL; with no redirect followed, the
    // refused scheme was the first URL's, which transport_allowed has already checked.
    long redirects = 0;
    const char* url = nullptr;
    if (api.easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects == 0) return false;
    if (api.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return false;
    return starts_with_nocase(url, "http://");
}

// The pointers borrow from http_get's frame and stay valid only while easy_perform runs.
struct Transfer {
    const CurlLibrary* api = nullptr;
    const TransferRequest* request = nullptr;
    const TransferChunkCallback* on_chunk = nullptr;
    CURL* curl = nullptr;
    std::vector<std::uint8_t> body;
    // Of the answer being received; a redirect starts a new one.
    std::optional<std::uint64_t> content_length;
    // Tells "no Content-Length yet" apart from "one was seen but is unreadable or conflicting",
    // which both leave content_length empty.
    bool content_length_seen = false;
    bool status_checked = false;
    // Non-zero once on_data has stopped the transfer over a non-2xx status; http_get reports it
    // before any curl code.
    long refused_status = 0;
    bool too_large = false;
};

// Returning anything other than n makes libcurl abort, so every header line is accepted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t.content_length.reset();
        t.content_length_seen = false;
    } else if (starts_with_nocase(line, "content-length:")) {
        // 15 is the length of "content-length:".
        const auto value = parse_content_length(trim(line.substr(15)));
        // Two different lengths leave the length unknown.
        if (t.content_length_seen && value != t.content_length) {
            t.content_length.reset();
        } else if (!t.content_length_seen) {
            t.content_length = value;
        }
        t.content_length_seen = true;
    }
    return n;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The status is read on the first body chunk, once the headers of the final answer are in, and
    // only once per transfer.
    if (!t.status_checked) {
        long status = 0;
        t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            t.refused_status = status;
            // Returning 0 makes curl end with a write error; refused_status carries the real
            // reason.
            return 0;
        }
        t.status_checked = true;
        // A declared length over the cap is refused before any byte is stored.
        if (t.content_length && *t.content_length > t.request->limits.max_bytes) {
            t.too_large = true;
            return 0;
        }
    }
    // Written as a subtraction so it cannot overflow; body.size() never exceeds max_bytes, so it
    // cannot wrap either. With a 1 MiB cap, 100 bytes of room and a 200-byte chunk, the transfer
    // stops.
    if (n > t.request->limits.max_bytes - t.body.size()) {
        t.too_large = true;
        return 0;
    }
    // Called before the bytes are appended, so a chunk that is refused is never reported.
    if (*t.on_chunk) (*t.on_chunk)(n, t.content_length);
    t.body.insert(t.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + n);
    return n;
}

// The deleters hold the library table because the cleanup functions come from it, not from direct
// libcurl symbols.
struct CurlDeleter {
    const CurlLibrary* api;
    void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
    const CurlLibrary* api;
    void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

std::string size_text(std::uint64_t bytes) {
    // 1073741824 gives "1024 MiB"; 1000 gives "1000 bytes".
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

bool transport_allowed(std::string_view url, bool insecure_transport_allowed) {
    if (starts_with_nocase(url, "https://")) return true;
    return insecure_transport_allowed && starts_with_nocase(url, "http://");
}

// The digit check rejects empty values, signs and spaces before from_chars runs; from_chars then
// rejects values above 64 bits, such as "18446744073709551616".
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

Result<std::vector<std::uint8_t>> http_get(const TransferRequest& request, const TransferChunkCallback& on_chunk,
                                           const std::function<void()>& on_end) {
    if (!transport_allowed(request.url, request.insecure_transport_allowed))
        return make_error(request.what + " is not at an https URL, and the updater settings allow no other");
    auto library = curl_library();
    if (!library) return make_error(request.what + " could not be fetched: " + library.error());
    const CurlLibrary& api = **library;
    std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
    if (!curl) return make_error("the network library could not be started");

    Transfer t;
    t.api = &api;
    t.request = &request;
    t.on_chunk = &on_chunk;
    t.curl = curl.get();
    // Zeroed so that an empty first character means curl wrote no message; it must outlive
    // easy_perform.
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string accept = "Accept: " + request.accept;
    // The header list must stay alive until easy_perform returns; the deleter frees it at scope
    // end.
    std::unique_ptr<curl_slist, SlistDeleter> headers(api.slist_append(nullptr, accept.c_str()), SlistDeleter{&api});
    if (!headers) return make_error("the network library could not be started");
    // The same list limits both the first URL and every redirect target, so an https request
    // cannot be sent to http.
    const char* protocols = request.insecure_transport_allowed ? "http,https" : "https";

    CURL* c = curl.get();
    api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    api.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    // No signals: transfers run on worker threads beside the event loop.
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Release downloads usually redirect to a content host.
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    // The limits are given in milliseconds, except the stall time in seconds; with LOW_SPEED_LIMIT
    // at 1, moving under 1 byte per second for stall_timeout aborts the transfer.
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect_timeout.count()));
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total_timeout.count()));
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall_timeout.count()));
    // Lets curl refuse an announced size early; on_data enforces the cap for answers without a
    // length.
    api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.max_bytes));
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);

    // The order of the checks below matters: the callbacks' flags first, then curl's code.
    const CURLcode code = api.easy_perform(c);
    if (t.refused_status != 0)
        return make_error(request.what + " answered with HTTP status " + std::to_string(t.refused_status));
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return make_error(request.what + " is larger than the limit of " + size_text(request.limits.max_bytes));
    if (code != CURLE_OK) {
        if (code == CURLE_UNSUPPORTED_PROTOCOL && redirected_to_http(api, c))
            return make_error(request.what + " was redirected to an insecure http address");
        std::string reason = error_text[0] != '\0' ? std::string(error_text) : api.easy_strerror(code);
        if (code == CURLE_PARTIAL_FILE) return make_error(request.what + " ended early: " + reason);
        if (code == CURLE_OPERATION_TIMEDOUT) return make_error(request.what + " took too long: " + reason);
        return make_error(request.what + " could not be fetched: " + reason);
    }
    // An answer with no body never reaches on_data, so its status is checked here; a bodiless 404
    // ends in CURLE_OK.
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return make_error(request.what + " answered with HTTP status " + std::to_string(status));
    // Runs only after every check has passed.
    if (on_end) on_end();
    return std::move(t.body);
}

}  // namespace tavrel
