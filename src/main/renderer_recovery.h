#pragma once
// Recovery after a failure of the main window's web-view processes: each
// failure is logged, and after the page's renderer exits the page is loaded
// again 400 ms later, at most twice within 120,000 ms.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/window.h"
#include "main/page_reload.h"

namespace tavrel {

// What the registered handler keeps for the life of the web view.
struct RecoveryHook {
    WindowRef window;
    std::string base_url;  // "http://127.0.0.1:{port}", without a trailing "/"
    // Shared with the user's reload, which leads back from the stopped page.
    std::shared_ptr<StoppedPage> stopped = std::make_shared<StoppedPage>();
};

// Registers the failure handler and the user's reload on the web view; a
// refused registration leaves the page without it, silently.
void install_process_failure_hook(const WindowRef& window, const std::string& base_url, NativeWebView& view);

// The handler: runs on the event-loop thread, never waits.
void handle_webview_process_failure(const RecoveryHook& hook, const WebViewProcessFailure& failure);

// The body of one reload thread: waits, then asks the window to load the address.
void reload_after_webview_failure(const WindowRef& window, const std::string& address,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(400));

// Printable ASCII without the space and " < > \ ^ ` { | }; empty text passes.
bool route_fragment_is_safe(std::string_view text);

// Whole milliseconds since the first reading in this process.
std::uint64_t failure_clock_now();

// The start times of the reloads in the current window, oldest first.
struct RecoveryTimes {
    std::mutex lock;
    std::vector<std::uint64_t> times;
};

// The process-wide state and timing the handler works with; tests bring
// their own list, clock and delay.
struct RecoveryContext {
    RecoveryTimes& recovery_times;
    std::function<std::uint64_t()> now = failure_clock_now;
    std::chrono::milliseconds reload_delay{400};
};

void handle_webview_process_failure(const RecoveryHook& hook, const WebViewProcessFailure& failure,
                                    RecoveryContext& context);

}  // namespace tavrel
