#include "helpers.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "desktoplog/log.h"
#include "main/health_wait.h"
#include "main/host_output.h"
#include "main/host_stop_policy.h"
#include "platform/job.h"
#include "platform/path_text.h"
#include "platform/self_process.h"
#include "platform/std_stream.h"
#include "support/connection_flood.h"
#include "support/process_facts.h"

#ifndef TAVREL_TEST_FIXTURES
#error "TAVREL_TEST_FIXTURES must name the fixture folder"
#endif
#ifndef TAVREL_TEST_APP_HOST
#error "TAVREL_TEST_APP_HOST must name the project's App Host folder"
#endif
#if !defined(TAVREL_TEST_NODE) || !defined(TAVREL_TEST_PYTHON)
#error "TAVREL_TEST_NODE and TAVREL_TEST_PYTHON must name this machine's node and python3"
#endif

namespace tavrel::test {

namespace {

std::filesystem::path self;

// What the emit helper prints: the relay must cope with CR LF, invalid
// UTF-8, lines far longer than one read and a last line without LF.
void emit() {
    std::string out;
    out += "first line\r\n";
    out += "bad \xff\xfe bytes\n";
    out += std::string(30000, 'x') + "\n";
    out += "\n";
    out += "in\rside\n";
    out += "tail without newline";
    std::string err = "error one\r\r\n";
    err += "error two\n";
    // Written as they are: no C runtime turns a line feed into CR LF.
    (void)platform::write_std_stream(platform::StdStream::error, err);
    (void)platform::write_std_stream(platform::StdStream::output, out);
}

// More than a pipe holds, then a last line, on standard output.
void emit_much() {
    std::string out;
    for (int i = 0; i < 4000; ++i) out += "line " + std::to_string(i) + " " + std::string(80, 'm') + "\n";
    out += "last line\n";
    (void)platform::write_std_stream(platform::StdStream::output, out);
}

// A line with no end in sight: kFloodBytes bytes without a line feed, then
// one short line.
void emit_flood() {
    const std::string block(1 << 16, 'f');
    for (std::size_t sent = 0; sent < kFloodBytes; sent += block.size())
        (void)platform::write_std_stream(platform::StdStream::output, block);
    (void)platform::write_std_stream(platform::StdStream::output, "\nend\n");
}

// Floods of 2.5 MiB without a line feed, then one short line: of ASCII, and
// of four-byte characters (whole ones end at every MiB). And a line whose
// three-byte character begins one byte before its first MiB ends.
void emit_flood_of(std::string_view unit) {
    std::string block;
    while (block.size() < (std::size_t{1} << 16)) block += unit;
    for (std::size_t sent = 0; sent < 2'621'440; sent += block.size())
        (void)platform::write_std_stream(platform::StdStream::output, block);
    (void)platform::write_std_stream(platform::StdStream::output, "\nend\n");
}

void emit_character_across_the_cut() {
    const std::string line = std::string(1'048'575, 'a') + "\xe2\x82\xac" + std::string(100, 'b') + "\n";
    (void)platform::write_std_stream(platform::StdStream::output, line);
}

// relay LOG [EMITTER [REPORT]]: the relay of an emitting child's output, as
// the shell runs it. With REPORT, the echo on standard output goes to the
// file REPORT.out, which takes every byte at once as a pipe would not, and
// REPORT gets this process's peak memory in KiB before and after the relay.
int relay(int argc, char** argv) {
    if (argc < 1) return 2;
    if (argc > 2 && !send_std_output_to_file(platform::path_from_utf8(std::string(argv[2]) + ".out"))) return 4;
    const long peak_before = peak_memory_kib();
    platform::Command command;
    command.program = self;
    command.args = {"--helper=" + std::string(argc > 1 ? argv[1] : "emit")};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::pipe;
    command.stderr_mode = platform::StdioMode::pipe;
    auto child = platform::spawn(command);
    if (!child.ok()) return 3;
    LogHandle log = open_log_handle(platform::path_from_utf8(argv[0]));
    std::thread out(pump_host_output, std::move(*child->take_stdout()), HostStream::standard_output, "host", log);
    std::thread err(pump_host_output, std::move(*child->take_stderr()), HostStream::standard_error, "host", log);
    out.join();
    err.join();
    (void)child->wait();
    if (argc > 2)
        write_file(platform::path_from_utf8(argv[2]), std::to_string(peak_before) + " " + std::to_string(peak_memory_kib()));
    return 0;
}

// relay-into-terminal LOG [EMITTER]: the relay with this process's standard
// output on a terminal that nobody reads (a stopped or hung terminal window).
int relay_into_terminal(int argc, char** argv) {
    if (!send_std_output_to_stalled_terminal()) return 4;
    return relay(argc, argv);
}

}  // namespace

namespace {

// Up to the first line feed, or the end of the pipe.
std::string drain_line(platform::PipeReader& pipe) {
    std::string line;
    char c = 0;
    for (;;) {
        const auto got = pipe.read(std::span<char>(&c, 1));
        if (got.interrupted) continue;
        if (got.bytes == 0 || c == '\n') return line;
        line += c;
    }
}

}  // namespace

void remember_self(const char* argv0) { self = std::filesystem::absolute(argv0); }
std::filesystem::path self_path() { return self; }

namespace {

// In a job of its own: starts a fixture App Host, stops its keeper (which
// can then report nothing, not even the App Host's end) and stops the App
// Host with a short grace. Prints the App Host's and the keeper's numbers,
// and "returned" once the stop has.
int stop_under_stopped_keeper() {
    if (!platform::enter_kill_on_close_job()) return 3;
    TempDir out;
    auto host = start_fixture_host("record.mjs", out.path());
    auto healthy = wait_for_host_health(host.port, std::chrono::seconds(30),
                                        [] { return Result<std::optional<platform::ExitStatus>>(std::nullopt); });
    if (!healthy.ok()) return 4;
    const std::int64_t keeper = process_parent(host.pid);
    std::printf("%lld %lld\n", static_cast<long long>(host.pid), static_cast<long long>(keeper));
    std::fflush(stdout);
    if (!stop_process(keeper)) return 6;
    if (!eventually(std::chrono::seconds(30), [&] { return process_state(keeper) == 'T'; })) return 5;
    HostProcess process;
    HostPort port;
    ShutdownToken token;
    process.child = std::move(host.child);
    port.port = host.port;
    token.token = host.token;
    shutdown_host_with(process, port, token,
                       HostStopPolicy{.grace = std::chrono::milliseconds(500), .request = send_shutdown_request});
    std::printf("returned\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_helper(std::string_view name, int argc, char** argv) {
    self = platform::own_executable().value();
    if (name == "emit") {
        emit();
        return 0;
    }
    if (name == "emit-much") {
        emit_much();
        return 0;
    }
    if (name == "emit-flood") {
        emit_flood();
        return 0;
    }
    if (name == "emit-flood-ascii") {
        emit_flood_of("f");
        return 0;
    }
    if (name == "emit-flood-four-byte") {
        emit_flood_of("\xf0\x9f\x98\x80");
        return 0;
    }
    if (name == "emit-character-across-the-cut") {
        emit_character_across_the_cut();
        return 0;
    }
    if (name == "relay") return relay(argc, argv);
    if (name == "relay-into-terminal") return relay_into_terminal(argc, argv);
    if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (name == "stop-under-stopped-keeper") return stop_under_stopped_keeper();
    if (name == kConnectionFloodHelper) return run_connection_flood(argc, argv);
    std::cerr << "unknown helper " << name << "\n";
    return 2;
}

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ = base / ("tavrel-mainroad-" + std::to_string(random()));
        if (std::filesystem::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path fixture(std::string_view name) { return std::filesystem::path(TAVREL_TEST_FIXTURES) / name; }

std::filesystem::path app_host_dir() { return TAVREL_TEST_APP_HOST; }

std::filesystem::path node_program() { return TAVREL_TEST_NODE; }
std::filesystem::path python_program() { return TAVREL_TEST_PYTHON; }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string drain(platform::PipeReader& pipe) { return pipe.read_to_end(); }

}  // namespace tavrel::test

#include <mutex>

#include "main/loopback_port.h"
#include "platform/socket.h"

namespace tavrel::test {

FixtureHost start_fixture_host(std::string_view script, const std::filesystem::path& out,
                               const std::vector<std::pair<std::string, std::string>>& env) {
    FixtureHost host;
    auto port = pick_loopback_port();
    if (!port.ok()) throw std::runtime_error(port.error());
    host.port = port.value();
    host.token = std::string(64, 'a');
    platform::Command command;
    command.program = node_program();
    command.args = {platform::path_to_utf8(fixture(script))};
    command.stdin_mode = platform::StdioMode::null_device;
    command.set_env("TAVREL_PORT", std::to_string(host.port));
    command.set_env("TAVREL_BIND", "127.0.0.1");
    command.set_env("TAVREL_SHUTDOWN_TOKEN", host.token);
    command.set_env("TAVREL_FIXTURE_OUT", platform::path_to_utf8(out));
    for (const auto& [name, value] : env) command.set_env(name, value);
    auto child = platform::spawn(command);
    if (!child.ok()) throw std::runtime_error(child.error());
    host.pid = child->pid();
    host.child.emplace(std::move(child.value()));
    return host;
}

bool ForeignListener::possible() { return can_run_as_another_user(); }

ForeignListener::ForeignListener(std::uint16_t port, const std::string& address, bool v6only) {
    if (!possible()) return;
    // The program's text goes on the command line: the other user may not be
    // able to read the source tree (a home folder of 0700).
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                     read_file(fixture("foreign-host.py")), std::to_string(port), address};
    if (v6only) args.push_back("v6only");
    auto started = platform::spawn({.program = "/usr/bin/setpriv",
                                    .args = args,
                                    .current_dir = std::filesystem::path("/"),
                                    .stdin_mode = platform::StdioMode::null_device,
                                    .stdout_mode = platform::StdioMode::pipe});
    if (!started.ok()) {
        std::cerr << "the other user's listener did not start: " << started.error() << "\n";
        return;
    }
    child_.emplace(std::move(started.value()));
    // It says so once it listens, or ends without a word when it cannot.
    auto said = child_->take_stdout();
    listening_ = said && drain_line(*said) == "listening";
}

ForeignListener::~ForeignListener() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
}

struct LoopbackPeer::Shared {
    std::mutex lock;
    std::vector<Exchange> exchanges;
    bool stopping = false;
    platform::TcpListener listener;
    Handler handler;
};

LoopbackPeer::LoopbackPeer(Handler handler, std::uint16_t port) : shared_(std::make_shared<Shared>()) {
    auto listener = platform::TcpListener::bind_loopback(port, 128);
    if (!listener.ok()) throw std::runtime_error(listener.error());
    auto address = listener->local_address();
    if (!address.ok()) throw std::runtime_error(address.error());
    port_ = address->port;
    shared_->listener = std::move(listener.value());
    shared_->handler = std::move(handler);
    server_ = std::thread([shared = shared_] {
        for (;;) {
            auto stream = shared->listener.accept();
            if (!stream.ok()) return;
            const auto arrived = Clock::now();
            {
                std::lock_guard guard(shared->lock);
                if (shared->stopping) return;
            }
            (void)stream->set_receive_timeout(std::chrono::seconds(5));
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto got = stream->receive(std::span<char>(buffer));
                if (!got.ok() || got.value() == 0) break;
                head.append(buffer, got.value());
            }
            const std::string answer = shared->handler(head);
            {
                // Noted before the answer goes out, so that whoever has read
                // the answer finds the exchange.
                std::lock_guard guard(shared->lock);
                shared->exchanges.push_back({head, arrived, Clock::now()});
            }
            (void)stream->send_all(answer);
            stream->close();
        }
    });
}

LoopbackPeer::~LoopbackPeer() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->stopping = true;
    }
    // A connection of our own wakes the accept.
    (void)platform::TcpStream::connect(platform::SocketAddress::loopback_v4(port_), std::chrono::seconds(5));
    server_.join();
}

std::vector<LoopbackPeer::Exchange> LoopbackPeer::exchanges() const {
    std::lock_guard guard(shared_->lock);
    return shared_->exchanges;
}

std::string http_answer(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace tavrel::test
