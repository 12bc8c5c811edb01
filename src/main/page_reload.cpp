/*
 * Computes the address a user reload loads and builds the local page shown once recovery gives up.
 * user_reload_address keeps an App Host address's path, its query without `recovery` keys, and a
 * route fragment that passes the route rule; it falls back to the start page otherwise.
 * show_stopped_page records the address behind its Reload button. handle_user_reload reloads in
 * place when that address equals the shown one and navigates otherwise.
 */
#include "main/page_reload.h"

#include "main/renderer_recovery.h"

namespace tavrel {

namespace {

// A route fragment longer than this is dropped from the reload address; the address itself does
// not fall back to the start page.
constexpr std::size_t kMaxRouteLength = 2'047;
// Longer addresses are not the App Host's own pages; they fall back to the start page.
constexpr std::size_t kMaxAddressLength = 8'192;

std::string_view trimmed_base(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return base_url;
}

// The query without its `recovery` keys, "?" included when anything remains.
std::string query_without_recovery(std::string_view query) {
    // Empty pairs are dropped too. For "recovery=2&a=1&&recovery&b" the result is "?a=1&b",
    // because a key without "=" is the whole pair.
    std::string kept;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::string_view key = pair.substr(0, pair.find('='));
        if (pair.empty() || key == "recovery") continue;
        kept += kept.empty() ? "?" : "&";
        kept += pair;
    }
    return kept;
}

// Escapes the five characters that have meaning in HTML text and inside the double-quoted href
// attribute; every other byte passes through unchanged.
std::string html_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string user_reload_address(std::string_view base_url, const std::optional<std::string>& page_address) {
    const std::string_view base = trimmed_base(base_url);
    const std::string start_page = std::string(base) + "/";
    if (!page_address || page_address->size() > kMaxAddressLength) return start_page;
    const std::string_view page = *page_address;
    if (page.substr(0, base.size()) != base) return start_page;
    std::string_view rest = page.substr(base.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return start_page;

    std::string_view fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    // The path and the query must both pass the route rule. A failing fragment only drops the
    // fragment, but a failing path or query gives the start page.
    if (!route_fragment_is_safe(rest) || !route_fragment_is_safe(query)) return start_page;

    std::string address(base);
    address += rest.empty() ? std::string_view("/") : rest;
    address += query_without_recovery(query);
    // Only a "#/" route is kept. A fragment such as "#section", or a route that fails the rule or
    // is too long, is dropped and the path and query stay.
    const bool route = fragment.size() >= 2 && fragment.size() <= kMaxRouteLength && fragment.substr(0, 2) == "#/" &&
                       route_fragment_is_safe(fragment);
    if (route) address += fragment;
    return address;
}

std::string stopped_page_html(std::string_view reload_address) {
    const std::string href = html_escaped(reload_address);
    return "<!doctype html>\n"
           "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tavrel</title>\n"
           "<style>\n"
           ":root{color-scheme:light dark;font-family:system-ui,sans-serif;line-height:1.4}\n"
           "body{margin:0}\n"
           "header{display:flex;align-items:center;gap:.6rem;padding:.6rem 1.2rem;"
           "border-bottom:1px solid rgba(128,128,128,.35)}\n"
           "header h1{font-size:1.3rem;margin:0}\n"
           "main{max-width:40rem;padding:.5rem 1.2rem 2rem}\n"
           "h2{font-size:1.05rem;margin-top:1.4rem}\n"
           "a.button{display:inline-block;font:inherit;padding:.35rem .9rem;border-radius:6px;"
           "background:#2f5bd3;color:#fff;text-decoration:none}\n"
           "a.button:focus-visible{outline:2px solid #2f5bd3;outline-offset:2px}\n"
           "</style></head>\n"
           "<body>\n"
           "<header><svg width=\"28\" height=\"28\" viewBox=\"0 0 32 32\" aria-hidden=\"true\">"
           "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#2f5bd3\"/>"
           "<path d=\"M8 9h16v4h-6v12h-4V13H8z\" fill=\"#fff\"/></svg><h1>Tavrel</h1></header>\n"
           "<main>\n"
           "<h2>The page stopped</h2>\n"
           "<p>The page stopped working several times within two minutes, so Tavrel did not load it again "
           "by itself.</p>\n"
           "<p><a class=\"button\" id=\"reload\" role=\"button\" autofocus href=\"" +
           href +
           "\">Reload</a></p>\n"
           "<p>You can also press F5 or Ctrl+R.</p>\n"
           "</main>\n"
           "</body></html>\n";
}

Result<void> show_stopped_page(const WindowRef& window, StoppedPage& stopped, const std::string& reload_address) {
    {
        std::lock_guard guard(stopped.lock);
        // The address is recorded before the page loads, so an F5 on that page finds it. It stays
        // recorded even when load_html fails.
        stopped.reload_address = reload_address;
    }
    return window->load_html(stopped_page_html(reload_address));
}

void handle_user_reload(const WindowRef& window, std::string_view base_url, StoppedPage& stopped,
                        const std::optional<std::string>& shown) {
    const std::string_view base = trimmed_base(base_url);
    // The shown address counts as an App Host page only when the base is followed by nothing, "/",
    // "?" or "#", the same boundary that user_reload_address applies.
    const bool app_page = shown && shown->substr(0, base.size()) == base &&
                          (shown->size() == base.size() || std::string_view("/?#").find((*shown)[base.size()]) !=
                                                               std::string_view::npos);
    std::string address;
    if (app_page) {
        address = user_reload_address(base_url, shown);
        // The same page again: a true reload, which a navigation to the same
        // address with a route would not be.
        if (address == *shown) {
            (void)window->reload();
            return;
        }
    } else {
        // Any other shown address, or none at all, navigates to the address recorded by
        // show_stopped_page, or to the start page when nothing was recorded.
        std::lock_guard guard(stopped.lock);
        address = stopped.reload_address.value_or(std::string(base) + "/");
    }
    (void)window->navigate(address);
}

}  // namespace tavrel
