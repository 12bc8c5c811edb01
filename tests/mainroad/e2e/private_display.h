#pragma once
// An X display of one test's own (Xvfb), which the test may end or stop
// while the shell shows its window there, as a logout or a stalled remote
// display would; and a proxy in front of it that can stop answering.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tavrel::test {

class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ready() const { return number_ >= 0; }
    // ":N", for DISPLAY.
    std::string name() const { return ":" + std::to_string(number_); }
    std::string socket_path() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }
    std::int64_t pid() const { return pid_; }

    // Whether a visible window of the process `pid` with this title is on
    // the display (asked with the display's own tools, bounded in time).
    bool shows_window(std::int64_t pid, std::string_view title) const;

    // Ends the X server, as a logout does.
    void end();
    // Holds the X server still (SIGSTOP), and lets it go on.
    void stop();
    void resume();

private:
    std::optional<platform::ChildProcess> server_;
    std::int64_t pid_ = 0;
    int number_ = -1;
};

// Display N on loopback TCP (port 6000 + N) that passes everything on to a
// private display until it is told to stall: from then on it holds every
// connection open and passes nothing on, either way.
class DisplayProxy {
public:
    explicit DisplayProxy(const PrivateDisplay& display);
    ~DisplayProxy();
    DisplayProxy(const DisplayProxy&) = delete;
    DisplayProxy& operator=(const DisplayProxy&) = delete;

    bool ready() const { return listener_ >= 0; }
    // "127.0.0.1:N", for DISPLAY.
    const std::string& name() const { return name_; }
    // How many connections it took so far.
    int connections() const { return connections_.load(); }
    void stall() { stalled_.store(true); }

private:
    void serve();
    void pump(int client, int server);

    std::string target_;
    std::string name_;
    int listener_ = -1;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> pumps_;
    std::thread server_;
};

// Whether `signal` is still pending for the process (sent, its handler not
// yet run).
bool signal_pending(std::int64_t pid, int signal);

}  // namespace tavrel::test
