#pragma once
// Web-view windows, known by their labels. Every operation may be called from
// any thread: the framework carries it out on the event-loop thread (at once
// when called from that thread) and returns its result.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace tavrel {

class App;

struct WindowAttributes {
    std::string label;
    std::string url;  // an absolute URL
    std::string title;
    std::uint32_t inner_width = 800;  // logical pixels
    std::uint32_t inner_height = 600;
    std::optional<std::uint32_t> min_inner_width;
    std::optional<std::uint32_t> min_inner_height;
    bool devtools = false;
    bool visible = true;
};

// A failure of one of the web view's processes, in the form the renderer
// recovery handler reads: the kind, and when known the reason and exit code,
// and the address the web view was showing (absent when it cannot be read).
struct WebViewProcessFailure {
    std::int32_t kind = 1;  // 1: the page's renderer exited
    std::optional<std::int32_t> reason;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> source;
};

// The window's native web view, handed to with_webview on the event-loop thread.
class NativeWebView {
public:
    virtual ~NativeWebView() = default;
    // The address the page shows, when the web view can give it.
    virtual std::optional<std::string> url() const = 0;
    // The handler stays registered for the life of the web view and runs on
    // the event-loop thread.
    virtual Result<void> on_process_failed(std::function<void(const WebViewProcessFailure&)> handler) = 0;
    // The user asked for a reload (F5 or Ctrl+R in the window); the handler
    // gets the address the page shows and runs on the event-loop thread. Once
    // registered it takes the place of the web view's own reload.
    virtual Result<void> on_reload_requested(
        std::function<void(const std::optional<std::string>& shown)> handler) = 0;
};

enum class AttentionKind { informational, critical };

class WebViewWindow {
public:
    virtual ~WebViewWindow() = default;

    virtual const std::string& label() const = 0;
    // A handle of the application the window belongs to.
    virtual std::shared_ptr<App> app() const = 0;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    // Closes the window without a close request; the destroyed event follows.
    virtual Result<void> destroy() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<void> request_user_attention(AttentionKind kind) = 0;
    virtual Result<void> navigate(const std::string& url) = 0;
    // Loads the page the web view shows again.
    virtual Result<void> reload() = 0;
    // Shows a page made of this HTML, which has no address of its own and no
    // access to any other page.
    virtual Result<void> load_html(const std::string& html) = 0;
    // Runs `body` with the native web view on the event-loop thread; from that
    // thread at once, from another one without waiting for it.
    virtual Result<void> with_webview(std::function<void(NativeWebView&)> body) = 0;
};

using WindowRef = std::shared_ptr<WebViewWindow>;

}  // namespace tavrel
