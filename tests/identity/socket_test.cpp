/*
 * Exercises the loopback TCP wrappers in three ways. A connect must keep its deadline while
 * signals interrupt it. A receive time-out must fail one receive and leave the stream usable. A
 * send to a closed peer must return an error instead of ending the process. Each test binds its
 * own listener on a system-chosen port, so tests share no sockets.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/socket.h"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;

// A listener that never accepts, with its queue filled: new handshakes are
// dropped, so a connect to it neither succeeds nor is refused.
struct BlackHole {
    // Port 0 lets the system choose; nothing ever accepts from this listener, so each connection
    // it completes stays queued.
    TcpListener listener;
    SocketAddress address;
    // Held open so their queued connections keep occupying the listener; dropping them would free
    // room for the test's own connect.
    std::vector<TcpStream> fillers;

    BlackHole() {
        listener = TcpListener::bind_loopback(0, 0).value();
        address = *listener.local_address();
        // At most four fillers; a connect that fails within 200 ms means the queue is already
        // full, so stopping early is expected.
        for (int i = 0; i < 4; ++i) {
            auto s = TcpStream::connect(address, 200ms);
            if (!s) break;
            fillers.push_back(std::move(*s));
        }
    }
};

// The empty handler replaces SIGUSR1's default action of terminating the process, so the signal
// only interrupts the blocking connect.
void on_signal(int) {}

TEST(TcpStream, AnInterruptedConnectKeepsItsDeadline) {
    BlackHole hole;
    // No SA_RESTART: the signal interrupts the connect with EINTR.
    struct sigaction action {};
    action.sa_handler = on_signal;
    struct sigaction previous {};
    // The old disposition is saved and restored after the connect, so the handler does not stay
    // installed for later tests.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> done{false};
    // pthread_kill targets this exact thread, so each signal lands on the thread blocked in
    // connect rather than on any thread of the process.
    const pthread_t connecting = ::pthread_self();
    std::thread interrupter([&] {
        // Signals land near 150, 300 and 450 ms, all inside the 800 ms deadline; done stops them
        // once connect has returned.
        for (int i = 0; i < 3 && !done; ++i) {
            std::this_thread::sleep_for(150ms);
            if (!done) ::pthread_kill(connecting, SIGUSR1);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = TcpStream::connect(hole.address, 800ms);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    // If the kernel completes the handshake despite the full queue, the run says nothing about
    // deadlines and is skipped.
    if (r.ok()) GTEST_SKIP() << "this kernel did not drop the handshake";
    EXPECT_EQ(r.error(), "connection timed out");
    // At least 750 ms shows the interruptions did not end the connect early; the 2 s ceiling
    // leaves room for scheduling.
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 2s);
}

TEST(TcpStream, ReceiveTimeOutFailsTheReceive) {
    auto listener = TcpListener::bind_loopback(0, 8);
    ASSERT_TRUE(listener.ok());
    auto client = TcpStream::connect(*listener->local_address(), 800ms);
    ASSERT_TRUE(client.ok()) << client.error();
    auto server = listener->accept();
    ASSERT_TRUE(server.ok());
    // Nothing has been sent yet, so the next receive must fail after about 100 ms; the 90 ms floor
    // allows for timer granularity.
    ASSERT_TRUE(client->set_receive_timeout(100ms).ok());
    std::array<char, 16> block;
    const auto start = std::chrono::steady_clock::now();
    auto n = client->receive(block);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    // After the timed-out receive the stream still works: the data arrives, then the server's
    // close reads as zero bytes.
    ASSERT_TRUE(server->send_all("hi").ok());
    server->close();
    n = client->receive(block);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(block.data(), *n), "hi");
    n = client->receive(block);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u) << "the peer's close reads as zero bytes";
}

TEST(TcpStream, SendingToAClosedPeerIsAnErrorNotASignal) {
    auto listener = TcpListener::bind_loopback(0, 8);
    ASSERT_TRUE(listener.ok());
    auto client = TcpStream::connect(*listener->local_address(), 800ms);
    ASSERT_TRUE(client.ok());
    listener->accept()->close();
    const std::string big(1 << 20, 'x');
    Result<void> sent;
    // Up to 20 writes of 1 MiB each; early writes may be buffered locally before the peer's reset
    // comes back, so the loop runs until a send fails.
    for (int i = 0; i < 20 && sent.ok(); ++i) sent = client->send_all(big);
    ASSERT_FALSE(sent.ok());
    // The process is still alive here, and the error text carries the OS error suffix.
    EXPECT_NE(sent.error().find("(os error "), std::string::npos) << sent.error();
}

}  // namespace
}  // namespace tavrel::platform
