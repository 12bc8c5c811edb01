#pragma once
// Watches the test's display for top-level windows that appear while it
// watches, whoever makes them.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tavrel::test {

class WindowWatch {
public:
    // Connects to $DISPLAY and starts listening; every window made after the
    // constructor returns is seen.
    WindowWatch();
    ~WindowWatch();
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    bool connected() const { return connection_ != nullptr; }
    // The windows made since the start, as "id class" texts, leaving out
    // those of the notification daemon, which makes them at its own time.
    std::vector<std::string> windows_made();

    // Waits, up to `limit`, until a running notification daemon has made its
    // window, so that a watch started later does not see it being made.
    static void wait_for_notification_daemon(std::chrono::milliseconds limit);

private:
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t id_mask_ = 0;
};

}  // namespace tavrel::test
