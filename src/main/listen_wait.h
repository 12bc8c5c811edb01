#pragma once
// The App Host's port gate. Between the port's choice and the App Host's own
// listen another program can take the port and answer as the App Host would;
// the system's socket table, read without connecting, tells whose listener a
// probe would reach. Only a listener proven to be another's is refused: where
// the table cannot tell, the probe goes and its answer counts.

#include <chrono>
#include <cstdint>
#include <functional>

#include "main/health_wait.h"
#include "platform/port_listener.h"

namespace tavrel {

enum class ListenWait { listening, refused, host_ended, limit_reached };

// Returns once the gate lets an answer count (listening) or refuses the port
// (refused), the App Host has ended (host_ended) or `limit` has passed
// (limit_reached), asking every `poll`. No probe goes to the port meanwhile.
ListenWait wait_for_host_listener(const ListenerGate& gate, const HostExitProbe& exit_probe,
                                  std::chrono::milliseconds limit = kHealthPause,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// Who holds the listener that a connection to the port reaches, or an error
// when that cannot be read.
using PortHolderLook = std::function<Result<platform::PortHolder>()>;

// The health wait's gate on `port`, from what `look` says each time. The
// table cannot show whether another's listener on the IPv6 wildcard is
// IPv6-only: a connection to 127.0.0.1 decides. Refused, the listener blocks
// nothing; taken while the table still shows nothing more specific, it is
// the other program's, and the port is refused. Nothing is sent on it.
ListenerGate listener_gate(std::uint16_t port, PortHolderLook look);

// The gate for the App Host whose process tree starts at `tree_root`
// (ChildProcess::tree_root).
ListenerGate host_listener_gate(std::uint16_t port, std::int64_t tree_root);

}  // namespace tavrel
