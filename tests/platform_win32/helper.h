#pragma once
// The test program doubles as the child processes the tests start:
// `platform_win32_tests --helper=NAME args...` runs one of these instead of tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

namespace helper {

std::string self_path();
// Ends the process with the helper's exit code, or returns when argv holds
// no helper switch.
void run_if_asked(int argc, wchar_t** argv);

// spawn, started again (a few times, boundedly) when Wine fails the start
// with "Internal error (os error 1359)", as it now and then does under load.
tavrel::Result<tavrel::platform::ChildProcess> spawn_retrying(const tavrel::platform::Command& command);

// The name of the event a "job" helper waits for before it ends.
std::wstring go_event_name(std::uint32_t helper_pid);

// Kills a child on every road out of a test, and at the latest after
// `limit`, so that a read from its pipes never waits longer than that.
class EndsChild {
public:
    EndsChild(tavrel::platform::ChildProcess& child, std::chrono::seconds limit = std::chrono::seconds(40));
    ~EndsChild();
    EndsChild(const EndsChild&) = delete;
    EndsChild& operator=(const EndsChild&) = delete;

private:
    tavrel::platform::ChildProcess& child_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool over_ = false;
    std::thread watchdog_;
};

}  // namespace helper
