#include "window_watch.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "support/eventually.h"

namespace tavrel::test {

namespace {

// Forces a round trip, so that every event the server made before it has
// reached the connection's queue.
void sync(xcb_connection_t* connection) { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }

// The window's WM_CLASS, or nothing when it is gone.
std::optional<std::string> window_class(xcb_connection_t* connection, xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (reply == nullptr) return std::nullopt;
    std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    for (auto& c : text)
        if (c == '\0') c = ' ';
    return text;
}

bool is_daemon_class(const std::string& name) { return name.find("Dunst") != std::string::npos || name.find("dunst") != std::string::npos; }

// The id bases of the X clients that own a notification daemon's window.
std::set<std::uint32_t> daemon_id_bases(xcb_connection_t* connection, xcb_window_t root, std::uint32_t mask) {
    std::set<std::uint32_t> bases;
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree == nullptr) return bases;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        const auto name = window_class(connection, children[i]);
        if (name && is_daemon_class(*name)) bases.insert(children[i] & ~mask);
    }
    std::free(tree);
    return bases;
}

bool daemon_running() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && is_daemon_class(name)) return true;
    }
    return false;
}

}  // namespace

WindowWatch::WindowWatch() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    int screen_number = 0;
    // A loaded machine's display server can refuse a connection for a while
    // (its queue of new clients full): try again within a bound.
    const bool connected = eventually(std::chrono::seconds(30), [&] {
        connection_ = xcb_connect(nullptr, &screen_number);
        if (!xcb_connection_has_error(connection_)) return true;
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return false;
    });
    if (!connected) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;
    id_mask_ = setup->resource_id_mask;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    sync(connection_);
}

WindowWatch::~WindowWatch() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
}

std::vector<std::string> WindowWatch::windows_made() {
    std::vector<std::string> made;
    if (connection_ == nullptr) return made;
    sync(connection_);
    std::vector<xcb_window_t> created;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_CREATE_NOTIFY) {
            created.push_back(reinterpret_cast<xcb_create_notify_event_t*>(event)->window);
        }
        std::free(event);
    }
    // The daemon makes more than one window, not all of them named: every
    // window of its X client is left out, known by the client's id base.
    const auto daemon = daemon_id_bases(connection_, root_, id_mask_);
    for (xcb_window_t window : created) {
        if (daemon.contains(window & ~id_mask_)) continue;
        // A window that came and went within the run counts as well.
        made.push_back(std::to_string(window) + " " + window_class(connection_, window).value_or("(gone)"));
    }
    return made;
}

void WindowWatch::wait_for_notification_daemon(std::chrono::milliseconds limit) {
    if (!daemon_running()) return;
    WindowWatch watch;
    if (!watch.connected()) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (daemon_id_bases(watch.connection_, watch.root_, watch.id_mask_).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tavrel::test
