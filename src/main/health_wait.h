#pragma once
// Waiting until the App Host answers its health check as itself. Shared by the
// normal start and the self-test, which bring their own limit and child.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace tavrel {

// Without waiting: the exit status once the App Host has ended, nothing while
// it runs, or an error (which the wait ignores).
using HostExitProbe = std::function<Result<std::optional<platform::ExitStatus>>()>;

inline constexpr std::chrono::milliseconds kHealthPause{250};

// Asked before each probe how far its answer counts: true when the listener
// that a connection to the port reaches is the App Host's own, or one that
// cannot be told apart from it; false while none is known to be (the probe
// still goes, and what it meets is the wait's last error, but its answer
// does not end the wait). An error when another program holds the port,
// which ends the wait with that text.
using ListenerGate = std::function<Result<bool>()>;

// Success once /api/health answers as the App Host; otherwise the failure text.
// The first probe goes out at once; after an unsuccessful one the wait pauses
// for `pause` before the next. With a gate, the first probe waits for a
// listener whose answer counts, at most one pause. Each probe, however slowly
// it is answered, ends by the limit.
Result<void> wait_for_host_health(std::uint16_t port, std::chrono::milliseconds limit, const HostExitProbe& exit_probe,
                                  std::chrono::milliseconds pause = kHealthPause, const ListenerGate& gate = {});

}  // namespace tavrel
