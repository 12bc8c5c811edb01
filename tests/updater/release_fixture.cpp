/*
 * Builds the world the updater tests share. It makes a temporary folder, a self-signed certificate
 * with openssl and two minisign key pairs, then starts a Python release server that serves a root
 * folder and logs requests. ReleaseWorld::get creates it on first use, and stop_if_started kills
 * the server and deletes the folder. Tools are found on PATH and run with run_ok, whose failure
 * fails the current test. put and sign write served files and their signatures, and requests reads
 * the log back.
 */
#include "release_fixture.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/random.h"

namespace tavrel::test {

// Splits PATH on ':' only, skips empty entries and takes the first regular file of that name; an
// unset PATH finds nothing, and execute permission is not checked.
std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const auto candidate = std::filesystem::path(dir) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

void run_ok(const std::filesystem::path& program, std::vector<std::string> args) {
    platform::Command command;
    command.program = program;
    command.args = std::move(args);
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::pipe;
    auto child = platform::spawn(command);
    ASSERT_TRUE(child) << program << ": " << child.error();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Small outputs: reading one pipe to its end cannot block the other.
    const std::string output = out->read_to_end() + err->read_to_end();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    // The output of both pipes is printed only when the program did not succeed, to show why.
    ASSERT_TRUE(status->success()) << program << " " << status->text() << "\n" << output;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_bytes(std::size_t size) {
    std::string out(size, '\0');
    EXPECT_TRUE(platform::system_random_bytes(
        std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
    return out;
}

std::string KeyPair::setting() const {
    // ENCODED_LEN counts the NUL that sodium_bin2base64 writes, and the resize drops it: a 4-byte
    // text takes 8 characters plus the NUL, so 9 shrinks to 8.
    std::string out(sodium_base64_ENCODED_LEN(public_text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(public_text.data()),
                      public_text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

namespace {

std::filesystem::path need(const std::string& name) {
    auto found = find_program(name);
    // A missing tool fails the test but still gives back the bare name, so the later run fails
    // with a spawn error and the test does not crash.
    if (!found) ADD_FAILURE() << name << " is not installed (scripts/install-deps.sh installs it)";
    return found.value_or(name);
}

KeyPair make_key(const std::filesystem::path& dir, const std::string& name) {
    KeyPair key{dir / (name + ".pub"), dir / (name + ".key"), {}};
    // -G makes a key pair, and -W leaves the secret key without a password; the public key goes to
    // -p and the secret key to -s.
    run_ok(need("minisign"), {"-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    key.public_text = read_file(key.public_file);
    return key;
}

}  // namespace

ReleaseWorld*& ReleaseWorld::instance() {
    // A lazily created singleton held by pointer: get makes it on first call, and stop_if_started,
    // called from the global environment's teardown, stops its server and removes its folder.
    static ReleaseWorld* world = nullptr;
    return world;
}

ReleaseWorld& ReleaseWorld::get() {
    if (!instance()) instance() = new ReleaseWorld();
    return *instance();
}

void ReleaseWorld::stop_if_started() {
    if (instance()) instance()->stop();
}

ReleaseWorld::ReleaseWorld() {
    std::uint8_t suffix[6];
    EXPECT_TRUE(platform::system_random_bytes(suffix));
    std::string name = "tavrel-updater-test-";
    // Each of the six random bytes gives one hex digit from its low four bits, so the folder name
    // ends in six hex characters.
    for (auto b : suffix) name += "0123456789abcdef"[b & 15];
    dir_ = std::filesystem::temp_directory_path() / name;
    root_ = dir_ / "served";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_ / "tmp");
    cert_ = dir_ / "cert.pem";
    server_key_ = dir_ / "server-key.pem";
    log_ = dir_ / "requests.log";

    run_ok(need("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", server_key_.string(), "-out", cert_.string(), "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    key_ = make_key(dir_, "release");
    other_key_ = make_key(dir_, "other");

    platform::Command command;
    command.program = need("python3");
    command.args = {TAVREL_RELEASE_SERVER, "--cert", cert_.string(), "--key", server_key_.string(), "--root",
                    root_.string(), "--log", log_.string()};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    auto child = platform::spawn(command);
    if (!child) {
        ADD_FAILURE() << "the release server did not start: " << child.error();
        return;
    }
    server_ = std::move(*child);
    // The first line is the port; the pipe ends if the server dies first.
    auto out = server_->take_stdout();
    std::string line;
    char c = 0;
    // The port is read one byte at a time, up to 16 characters or a newline; an interrupted read
    // is retried, and the pipe's end stops early and leaves the port at 0.
    while (line.size() < 16) {
        const auto got = out->read(std::span(&c, 1));
        if (got.interrupted) continue;
        if (got.bytes == 0 || c == '\n') break;
        line += c;
    }
    // atoi gives 0 for empty or non-numeric text, which the check below reports.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) ADD_FAILURE() << "the release server gave no port";
    // Installs made by the tests land in a folder of the test's own.
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
}

void ReleaseWorld::stop() {
    // The server is killed and waited for before the folder it serves from is removed; errors from
    // the removal are ignored.
    if (server_) {
        (void)server_->kill();
        (void)server_->wait();
        server_.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ReleaseWorld::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseWorld::put(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
}

std::string ReleaseWorld::sign(const std::string& name, const KeyPair& key, bool legacy,
                               const std::string& trusted_comment) const {
    const auto file = root_ / name;
    // The legacy signature gets its own file name, so both forms for one served file can exist
    // side by side.
    const auto sig = dir_ / (name + (legacy ? ".legacy" : "") + ".minisig");
    std::vector<std::string> args = {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig.string(),
                                     "-t", trusted_comment};
    // -l, placed right after -S, asks minisign for the legacy form instead of the prehashed one.
    if (legacy) args.insert(args.begin() + 1, "-l");
    run_ok(need("minisign"), args);
    return read_file(sig);
}

std::vector<nlohmann::json> ReleaseWorld::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    // Each non-empty line of the server's log is one JSON object; parse throws on a malformed
    // line.
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace tavrel::test
