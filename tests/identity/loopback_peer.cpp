#include "loopback_peer.h"

#include <algorithm>
#include <array>

#include "platform/socket_wait.h"

namespace tavrel::testing {

LoopbackPeer::LoopbackPeer(PeerScript script) : script_(std::move(script)) {
    platform::SocketAddress address = platform::SocketAddress::loopback_v4(0);
    if (script_.v6) {
        address = {};
        address.v6 = true;
        address.ip[15] = 1;
    }
    auto listener = platform::TcpListener::bind(address, 16);
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = listener_.local_address()->port;
    thread_ = std::thread([this] { serve(); });
}

LoopbackPeer::~LoopbackPeer() {
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackPeer::authority() const {
    return (script_.v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::string LoopbackPeer::request() {
    if (thread_.joinable()) thread_.join();
    return request_;
}

bool LoopbackPeer::client_closed() {
    if (thread_.joinable()) thread_.join();
    return client_closed_;
}

void LoopbackPeer::serve() {
    auto conn = listener_.accept();
    if (!conn) return;
    std::array<char, 4096> block;
    if (script_.read_request) {
        // Bounded so a test whose client never sends cannot hang here.
        (void)conn->set_receive_timeout(std::chrono::seconds(5));
        while (request_.find("\r\n\r\n") == std::string::npos) {
            auto n = conn->receive(block);
            if (!n || *n == 0) break;
            request_.append(block.data(), *n);
        }
        // Anything that follows the head within a short while counts too.
        (void)conn->set_receive_timeout(std::chrono::milliseconds(150));
        for (;;) {
            auto n = conn->receive(block);
            if (!n || *n == 0) break;
            request_.append(block.data(), *n);
        }
    }
    const std::size_t count = script_.pieces.empty() ? 0 : script_.pieces.size() + script_.repeat_last;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && script_.gap.count() > 0) std::this_thread::sleep_for(script_.gap);
        if (!conn->send_all(script_.pieces[std::min(i, script_.pieces.size() - 1)])) return;
    }
    if (script_.hold_open) {
        (void)conn->set_receive_timeout(std::chrono::seconds(40));
        for (;;) {
            auto n = conn->receive(block);
            if (!n) break;
            if (*n == 0) {
                client_closed_ = true;
                break;
            }
        }
    }
}

bool nobody_connected(const platform::TcpListener& listener) {
    platform::WaitSlot slot{.handle = listener.native_handle()};
    return platform::wait_readable(std::span(&slot, 1), std::chrono::milliseconds(0)).ok() && !slot.ready;
}

}  // namespace tavrel::testing
