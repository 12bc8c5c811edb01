/*
 * Logs every failure of the main window's web-view processes and recovers only from a renderer
 * exit. A process-wide list of recovery start times, guarded by its own mutex, is pruned of
 * entries older than the window. With fewer than two entries left, the new time is added and a
 * detached thread reloads the App Host's page after a pause; the first recovery carries the page's
 * in-app route. Otherwise a detached thread shows the stopped page, whose Reload leads back
 * through the shared StoppedPage. install_process_failure_hook wires both the failure handler and
 * the user's reload onto the web view with one RecoveryHook.
 */
#include "main/renderer_recovery.h"

#include <cstdio>
#include <thread>

#include "desktoplog/log.h"
#include "desktoplog/report.h"
#include "platform/thread.h"

namespace tavrel {

namespace {

// Matches the "renderer exited" kind; every other kind is logged and left alone.
constexpr std::int32_t kRendererExited = 1;
// Together with kMaxRecoveries: at most two reloads whose start times lie less than 120,000 ms
// before the current failure.
constexpr std::uint64_t kRecoveryWindowMs = 120'000;
constexpr std::size_t kMaxRecoveries = 2;
// "#/" is the shortest route that can be carried over; a longer fragment than 2,047 characters is
// dropped.
constexpr std::size_t kMinRouteLength = 2;
constexpr std::size_t kMaxRouteLength = 2'047;

void write_shell_line(std::string_view message) {
    if (auto log = current_log()) log_line(*log, "shell", message);
}

// Kinds without a case are logged by number, e.g. kind 4 gives "process failure kind 4".
std::string kind_text(std::int32_t kind) {
    switch (kind) {
        case 0: return "browser process exited";
        case 1: return "renderer exited";
        case 2: return "renderer unresponsive";
        case 3: return "frame renderer exited";
        case 6: return "gpu process exited";
        default: return "process failure kind " + std::to_string(kind);
    }
}

std::string reason_name(std::int32_t reason) {
    switch (reason) {
        case 0: return "unexpected";
        case 1: return "unresponsive";
        case 2: return "terminated";
        case 3: return "crashed";
        case 4: return "launch failed";
        case 5: return "out of memory";
        case 6: return "profile deleted";
        default: return "unknown";
    }
}

// E.g. kind 1, reason 3 and exit code -1 give "kind 1, reason crashed, exit code 0xffffffff".
std::string details_text(const WebViewProcessFailure& failure) {
    std::string details = "kind " + std::to_string(failure.kind);
    if (failure.reason) details += ", reason " + reason_name(*failure.reason);
    if (failure.exit_code) {
        char hex[16];
        // The cast through uint32_t prints a negative code as its 32-bit pattern; at most 8 hex
        // digits fit the 16-byte buffer.
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(*failure.exit_code)));
        details += ", exit code 0x";
        details += hex;
    }
    return details;
}

std::string_view trimmed_base(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return base_url;
}

// The page's in-app route, when it may be carried over to the reload.
std::string_view route_fragment(std::string_view base, const std::optional<std::string>& page_address) {
    if (!page_address) return {};
    std::string_view page = *page_address;
    // The page must start with the base text itself.
    if (page.substr(0, base.size()) != base) return {};
    const std::string_view rest = page.substr(base.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};
    const auto hash = rest.find('#');
    if (hash == std::string_view::npos) return {};
    const std::string_view fragment = rest.substr(hash);
    if (fragment.size() < kMinRouteLength || fragment.size() > kMaxRouteLength) return {};
    if (fragment.substr(0, 2) != "#/") return {};
    if (!route_fragment_is_safe(fragment)) return {};
    return fragment;
}

std::string reload_address(std::string_view base_url, const std::optional<std::string>& page_address,
                           std::size_t n) {
    const std::string_view base = trimmed_base(base_url);
    std::string address(base);
    address += "/?recovery=" + std::to_string(n);
    if (n == 1) address += route_fragment(base, page_address);
    return address;
}

// A function-local static: one list per process, created on first use and shared by every hook
// that uses the two-argument handler.
RecoveryTimes& process_recovery_times() {
    static RecoveryTimes times;
    return times;
}

}  // namespace

// The base is taken on the first call, so that call reads 0; steady_clock keeps the readings from
// going back.
std::uint64_t failure_clock_now() {
    static const auto base = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - base;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Each byte must lie in 33..126 and not be one of the listed characters, e.g. "#/a b" fails on the
// space (32).
bool route_fragment_is_safe(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) return false;
        switch (c) {
            case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
                return false;
            default: break;
        }
    }
    return true;
}

// Sleeps on the calling thread, so the handler runs it only on a detached thread.
void reload_after_webview_failure(const WindowRef& window, const std::string& address,
                                  std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    // The framework parses the address; one it refuses is dropped like a
    // failed navigation, without a log line.
    (void)window->navigate(address);
}

void handle_webview_process_failure(const RecoveryHook& hook, const WebViewProcessFailure& failure,
                                    RecoveryContext& context) {
    // Every failure kind is logged, before the lock is taken.
    write_shell_line("the page's " + kind_text(failure.kind) + " (" + details_text(failure) + "); it was showing " +
                     failure.source.value_or("an unknown address"));

    // The clock is read under the lock, so the times pushed to the list stay in the order they
    // were read.
    std::unique_lock lock(context.recovery_times.lock);
    const std::uint64_t now = context.now();
    // Non-renderer failures end here; the unique_lock releases the list on return.
    if (failure.kind != kRendererExited) return;

    auto& times = context.recovery_times.times;
    // An entry from the future (a clock that went back) counts as age 0.
    std::erase_if(times, [now](std::uint64_t started) { return now > started && now - started >= kRecoveryWindowMs; });
    if (times.size() >= kMaxRecoveries) {
        // Only the list's check and update are done under the lock; the log line and the thread
        // start come after it.
        lock.unlock();
        write_shell_line(
            "the page's renderer failed again within two minutes of two recoveries; the window is left as it is "
            "(Reload in the page loads it again)");
        // A blank window offers no Reload; this local page does, and loading
        // it is not a reload of the App Host's page. It waits out the same
        // pause as a reload, so the engine has taken the dead renderer down.
        auto shown = platform::start_detached_thread(
            [window = hook.window, stopped = hook.stopped, delay = context.reload_delay,
             address = user_reload_address(hook.base_url, failure.source)] {
                std::this_thread::sleep_for(delay);
                // The give-up line above keeps its fixed words; this one says
                // what the window shows from now on.
                if (auto page = show_stopped_page(window, *stopped, address); page.ok())
                    write_shell_line(
                        "the window shows the page \"The page stopped\" in place of the App Host's page; its "
                        "Reload button loads " +
                        address);
                else
                    write_shell_line("the page \"The page stopped\" could not be shown (" + page.error() +
                                     "); the window shows what the web view left in it");
            });
        // Without the thread the window would be left with no page and no way back, so the process
        // ends.
        if (!shown.ok()) panic("the stopped-page thread could not be started: " + shown.error());
        return;
    }
    // n is 1 or 2 here, and decides whether the route is carried over.
    times.push_back(now);
    const std::size_t n = times.size();
    std::string address = reload_address(hook.base_url, failure.source, n);
    lock.unlock();

    write_shell_line("loading the page again (recovery " + std::to_string(n) + "): " + address);
    // The pause runs on its own thread; the handler itself does not wait.
    auto started = platform::start_detached_thread(
        [window = hook.window, address = std::move(address), delay = context.reload_delay] {
            reload_after_webview_failure(window, address, delay);
        });
    if (!started.ok()) panic("the page reload thread could not be started: " + started.error());
}

// The production path: process-wide list, failure_clock_now and a 400 ms pause.
void handle_webview_process_failure(const RecoveryHook& hook, const WebViewProcessFailure& failure) {
    RecoveryContext context{process_recovery_times()};
    handle_webview_process_failure(hook, failure, context);
}

// Both lambdas hold copies of the hook; the copies share one StoppedPage through the shared_ptr.
void install_process_failure_hook(const WindowRef& window, const std::string& base_url, NativeWebView& view) {
    const RecoveryHook hook{window, base_url};
    (void)view.on_process_failed(
        [hook](const WebViewProcessFailure& failure) { handle_webview_process_failure(hook, failure); });
    (void)view.on_reload_requested([hook](const std::optional<std::string>& shown) {
        handle_user_reload(hook.window, hook.base_url, *hook.stopped, shown);
    });
}

}  // namespace tavrel
