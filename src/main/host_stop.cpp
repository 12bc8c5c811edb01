/*
 * Stops the App Host. The orderly stop copies the port and shutdown token out of their records and
 * takes the child out of its record under that record's lock. It then asks the App Host over
 * loopback HTTP to end, polls for its exit through a grace period, and kills it if it is still
 * running. The immediate stop only kills.
 */
#include "main/host_stop.h"

#include <thread>
#include <utility>

#include "identity/loopback_client.h"
#include "main/host_stop_policy.h"

namespace tavrel {

void send_shutdown_request_within(std::uint16_t port, const std::string& token, std::chrono::milliseconds deadline) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/control/shutdown";
    (void)loopback_http_request("POST", url, LoopbackHeader{"x-tavrel-shutdown", token}, deadline);
}

void send_shutdown_request(std::uint16_t port, const std::string& token) {
    send_shutdown_request_within(port, token, kLoopbackRequestDeadline);
}

namespace {

void kill_and_wait(platform::ChildProcess& child) {
    (void)child.kill();
    (void)child.wait();
}

}  // namespace

void shutdown_host_with(HostProcess& process, HostPort& port_record, ShutdownToken& token_record,
                        const HostStopPolicy& policy) {
    // The port and the token are each copied under their own lock, and that lock is released
    // before the process lock is taken, so these record locks are never held together.
    std::optional<std::uint16_t> port;
    {
        std::lock_guard lock(port_record.lock);
        port = port_record.port;
    }
    std::optional<std::string> token;
    {
        std::lock_guard lock(token_record.lock);
        token = token_record.token;
    }
    // Held until the App Host has ended, so that nobody else can reach a
    // child that is being stopped.
    std::lock_guard lock(process.lock);
    std::optional<platform::ChildProcess> child = std::exchange(process.child, std::nullopt);
    if (!child) return;

    // Without both a port and a token no request can be sent, so the child is killed at once. With
    // the default policy, a stop waits at most the request's deadline plus about 60 seconds (one
    // poll more at worst) before the kill.
    if (port && token) {
        policy.request(*port, *token);
        // The grace period runs from the moment the request has returned,
        // however long the App Host took to answer it.
        const auto deadline = std::chrono::steady_clock::now() + policy.grace;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            auto ended = child->try_wait();
            // A failed try_wait counts as not yet ended, and polling goes on until the deadline.
            if (ended.ok() && ended.value().has_value()) return;
            std::this_thread::sleep_for(policy.poll);
        }
    }
    kill_and_wait(*child);
}

void shutdown_host(HostProcess& process, HostPort& port, ShutdownToken& token) {
    shutdown_host_with(process, port, token, HostStopPolicy{.request = send_shutdown_request});
}

void kill_host(HostProcess& process) {
    std::lock_guard lock(process.lock);
    std::optional<platform::ChildProcess> child = std::exchange(process.child, std::nullopt);
    if (child) kill_and_wait(*child);
}

}  // namespace tavrel
