#pragma once
// A scripted HTTP peer on a real loopback socket: it accepts one connection,
// reads the request head, sends its answer in pieces and then closes or holds
// the connection until the client goes away.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace tavrel::testing {

struct PeerScript {
    std::vector<std::string> pieces;  // sent in order, with `gap` between them
    std::chrono::milliseconds gap{0};
    std::size_t repeat_last = 0;      // the last piece is sent this many times more
    bool hold_open = false;           // keep the connection until the client closes
    bool read_request = true;
    bool v6 = false;
};

class LoopbackPeer {
public:
    explicit LoopbackPeer(PeerScript script);
    ~LoopbackPeer();

    bool listening() const { return listener_.valid(); }
    std::uint16_t port() const { return port_; }
    std::string authority() const;
    std::string url(const std::string& path) const { return "http://" + authority() + path; }

    // The bytes the client sent; waits for the peer to finish.
    std::string request();
    // Whether the client closed its side while the peer held the connection.
    bool client_closed();

private:
    void serve();

    PeerScript script_;
    platform::TcpListener listener_;
    std::uint16_t port_ = 0;
    std::string request_;
    bool client_closed_ = false;
    std::thread thread_;
};

// True when nobody has connected to the listener (checked without waiting).
bool nobody_connected(const platform::TcpListener& listener);

}  // namespace tavrel::testing
