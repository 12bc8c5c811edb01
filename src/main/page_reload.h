#pragma once
// The user's own reload of the main page (F5, Ctrl+R, or the Reload button of
// the page shown once recovery has given up). It is not a recovery: it never
// carries the `recovery` query and never counts towards the recovery limit.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/window.h"

namespace tavrel {

// Where the Reload button of the stopped page leads; F5 on that page goes
// there too.
struct StoppedPage {
    std::mutex lock;
    std::optional<std::string> reload_address;
};

// The address a user reload loads: the App Host page `page_address` shows,
// without the `recovery` query key and with only a route that passes the
// recovery's route rule; the App Host's start page (base and "/") when the
// address shows anything else, or nothing.
std::string user_reload_address(std::string_view base_url, const std::optional<std::string>& page_address);

// The short local page that says the page stopped, with a Reload button
// leading to `reload_address`.
std::string stopped_page_html(std::string_view reload_address);

// Shows the stopped page in the window; its Reload button and F5 lead to
// `reload_address`. An error means the window was not given the page.
Result<void> show_stopped_page(const WindowRef& window, StoppedPage& stopped, const std::string& reload_address);

// F5 or Ctrl+R in the main window, with the address the web view shows.
void handle_user_reload(const WindowRef& window, std::string_view base_url, StoppedPage& stopped,
                        const std::optional<std::string>& shown);

}  // namespace tavrel
