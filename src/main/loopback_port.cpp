/*
 * Asks the system for a free loopback port by binding port 0 and reading back the port it chose.
 */
#include "main/loopback_port.h"

#include "platform/socket.h"

namespace tavrel {

Result<std::uint16_t> pick_loopback_port() {
    auto listener = platform::TcpListener::bind_loopback(0, 128);
    if (!listener) return make_error("bind: " + listener.error());
    auto address = listener->local_address();
    if (!address) return make_error("addr: " + address.error());
    return address->port;
}

}  // namespace tavrel
