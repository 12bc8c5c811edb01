#pragma once
// The timing of the orderly App Host stop, and the request that asks the App
// Host to end, passed in so that tests can shorten the wait and watch the
// request. The shipped stop uses the defaults.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "main/host_records.h"

namespace tavrel {

struct HostStopPolicy {
    std::chrono::milliseconds grace{60'000};
    std::chrono::milliseconds poll{100};
    // Sends the shutdown request and returns when it has; the outcome is not wanted.
    std::function<void(std::uint16_t port, const std::string& token)> request;
};

// POST /api/control/shutdown with the x-tavrel-shutdown header; outcome
// ignored. Returns by `deadline` however slowly the App Host answers, so that
// the grace period and the kill still come.
void send_shutdown_request_within(std::uint16_t port, const std::string& token, std::chrono::milliseconds deadline);
// The same within the request's connect and receive time-outs added up.
void send_shutdown_request(std::uint16_t port, const std::string& token);

void shutdown_host_with(HostProcess& process, HostPort& port, ShutdownToken& token, const HostStopPolicy& policy);

}  // namespace tavrel
