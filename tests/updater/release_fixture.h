#pragma once
// A release server on 127.0.0.1 with a test certificate, and minisign keys
// made by the minisign tool, shared by the updater tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace tavrel::test {

// The program of that name on PATH, as a shell would find it.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs a program to its end; fails the test when it does not end with 0.
void run_ok(const std::filesystem::path& program, std::vector<std::string> args);

struct KeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_text;     // the .pub file
    std::string setting() const;  // the Base64 of the .pub file
};

class ReleaseWorld {
public:
    // Makes the folder, certificate, two key pairs and starts the server.
    static ReleaseWorld& get();
    static void stop_if_started();

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& ca_file() const { return cert_; }
    const KeyPair& key() const { return key_; }
    const KeyPair& other_key() const { return other_key_; }
    std::string url(const std::string& path) const;

    // Writes a file under the server's root; the name must be unique per test.
    void put(const std::string& name, const std::string& bytes) const;
    // Signs a served file with `key` and gives the .minisig text.
    std::string sign(const std::string& name, const KeyPair& key, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:1 file:installer") const;
    // Every request the server has answered so far.
    std::vector<nlohmann::json> requests() const;

private:
    ReleaseWorld();
    void stop();
    static ReleaseWorld*& instance();
    std::filesystem::path dir_, root_, cert_, server_key_, log_;
    KeyPair key_, other_key_;
    std::optional<platform::ChildProcess> server_;
    int port_ = 0;
};

std::string random_bytes(std::size_t size);
std::string read_file(const std::filesystem::path& path);

}  // namespace tavrel::test
