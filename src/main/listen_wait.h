#pragma once
// Before the health wait: until the App Host listens on its port. Node takes
// a moment to listen; a health probe sent before then misses and costs the
// start a whole pause, so the first probe waits for the listener (read from
// the system's socket table, nothing sent), at most one pause.

#include <chrono>
#include <cstdint>

#include "main/health_wait.h"

namespace tavrel {

enum class ListenWait { listening, host_ended, limit_reached, unknown };

// Returns once a program listens on `port` (listening), the App Host has
// ended (host_ended), `limit` has passed (limit_reached) or the socket table
// cannot be read (unknown), looking every `poll`.
ListenWait wait_for_host_listener(std::uint16_t port, const HostExitProbe& exit_probe,
                                  std::chrono::milliseconds limit = kHealthPause,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// The health wait's gate for the App Host started as `host_pid` (Node runs
// below it): probes go only to a listener of that process tree; any other
// listener on `port` fails the start. Where the socket table cannot be read,
// every probe goes out.
ListenerGate host_listener_gate(std::uint16_t port, std::int64_t host_pid);

}  // namespace tavrel
