#pragma once
// The App Host's installed files and the command that starts it, with the
// environment the shell hands it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/result.h"

namespace tavrel {

struct HostFiles {
    std::filesystem::path host_dir;
    std::filesystem::path entry;
    std::filesystem::path dist;
};

// The host folder under the root (or beside it), with its entry and built UI;
// the error is the start-failure text for the first one missing.
Result<HostFiles> locate_host_files(const std::filesystem::path& root);

struct BridgeEndpoint {
    std::string address;  // http://127.0.0.1:{port}
    std::string token;
};

struct HostLaunch {
    std::filesystem::path root{};
    HostFiles files{};
    std::filesystem::path node{};
    std::uint16_t port = 0;
    std::string shutdown_token{};
    std::string app_version{};
    std::optional<std::string> port_notice{};
    std::optional<std::string> server_url{};  // the shell's own TAVREL_SERVER_URL, when valid text
    std::optional<BridgeEndpoint> bridge{};
};

// Node with the entry as its one argument, run in the host folder, standard
// input on the null device, standard output and error inherited.
platform::Command host_command(const HostLaunch& launch);

}  // namespace tavrel
