#pragma once
// Local programs that flood a loopback port with connections that never send
// a byte, as any program of the user could: each keeps its number of
// connections open (or opening) and replaces every one the server closes the
// moment it sees it closed. The programs are copies of the calling binary in
// a helper mode, so the flood's descriptors are never the caller's own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrel::test {

// The helper mode: `binary --helper=connection-flood PORT COUNT PARENT_PID`.
inline constexpr std::string_view kConnectionFloodHelper = "connection-flood";
inline constexpr std::string_view kConnectionFloodSwitch = "--helper=connection-flood";

// The helper's body, given the words after the switch; returns the exit code. It ends by itself once its
// parent is gone. It writes "replaced N" lines on its standard output (N in
// all, at most one line per 20 ms), dropping lines nobody reads.
int run_connection_flood(int argc, char** argv);

class ConnectionFlood {
public:
    // Starts `programs` copies of `self`, each keeping `connections` silent
    // connections to 127.0.0.1:`port`.
    ConnectionFlood(const std::filesystem::path& self, std::uint16_t port, int programs, int connections);
    // Kills each program by its process id and waits for it.
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    bool started() const { return !children_.empty(); }
    // Connections the programs have replaced so far, in all.
    std::uint64_t replaced() const;
    // Waits until the programs have replaced at least `count` connections in
    // all; false when `limit` passed first.
    bool wait_replaced(std::uint64_t count, std::chrono::milliseconds limit) const;

private:
    struct Child {
        pid_t pid = -1;
        int output = -1;
        std::atomic<std::uint64_t> replaced{0};
        std::thread reader;
    };
    std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace tavrel::test
