#pragma once
// The three records of the App Host that the framework keeps for the life of
// the application, each a lock around an optional value.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.h"

namespace tavrel {

struct HostProcess {
    std::mutex lock;
    std::optional<platform::ChildProcess> child;
};

struct HostPort {
    std::mutex lock;
    std::optional<std::uint16_t> port;
};

struct ShutdownToken {
    std::mutex lock;
    std::optional<std::string> token;
};

}  // namespace tavrel
