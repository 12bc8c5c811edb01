#pragma once
// A loopback port that the system had free a moment ago.

#include <cstdint>

#include "platform/result.h"

namespace tavrel {

// Binds 127.0.0.1 port 0, reads the port the system chose and closes the
// listener again. Nothing keeps another program from taking the port before
// the caller's child binds it. Errors: "bind: …" or "addr: …".
Result<std::uint16_t> pick_loopback_port();

}  // namespace tavrel
