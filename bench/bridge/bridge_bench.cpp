// The shell bridge's status route against the smallest possible server on
// the same loopback: one thread that accepts, reads the head, writes the same
// answer and closes. One connection per request on both sides. The figure that
// matters is the ratio of the two request rates (bridge / minimal), printed at
// the end; the target is at least 0.8.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "updater/shell_bridge.h"

namespace {

using tavrel::platform::SocketAddress;
using tavrel::platform::TcpListener;
using tavrel::platform::TcpStream;

// A fixed bearer token, given to the bridge in start_bridge and sent in every request, so that
// each request carries the bridge's own token.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The request asks the peer to close after answering; exchange relies on that, since it reads
// until the connection ends.
const std::string kRequest = "GET /app-update/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                             "\r\nConnection: close\r\n\r\n";

// The status route never reaches the application.
class IdleApp final : public tavrel::BridgeApp {
public:
    // Every member answers with a fixed value or a refusal; restart, which may not return, ends
    // the process instead.
    tavrel::Result<std::unique_ptr<tavrel::UpdaterBuilder>> updater_builder() override {
        return tavrel::make_error("none");
    }
    std::string package_version() const override { return "0.2.19"; }
    std::shared_ptr<tavrel::BridgeWindow> main_window() override { return nullptr; }
    tavrel::Result<void> notify(const std::string&, const std::string&) override { return {}; }
    void exit(int) override {}
    [[noreturn]] void restart() override { std::abort(); }
    tavrel::Result<void> spawn_task(std::function<void()>) override { return tavrel::make_error("none"); }
};

// Port 0 lets the system pick a free loopback port, which is read back before the listener moves
// into the bridge.
std::uint16_t start_bridge() {
    auto listener = TcpListener::bind_loopback(0, 128).value();
    const auto port = listener.local_address()->port;
    auto bridge = std::make_shared<tavrel::ShellBridge>(tavrel::ShellBridge{.app = std::make_shared<IdleApp>(),
                                                                            .token = kToken,
                                                                            .listener = std::move(listener),
                                                                            .update_state = tavrel::make_update_state()});
    // The thread is detached and nothing stops it, so the bridge serves for the rest of the
    // process.
    std::thread([bridge] { tavrel::run_shell_bridge(std::move(*bridge)); }).detach();
    return port;
}

std::uint16_t start_minimal(std::string answer) {
    // Shared ownership lets the detached thread keep the listener alive after this function
    // returns.
    auto listener = std::make_shared<TcpListener>(TcpListener::bind_loopback(0, 128).value());
    const auto port = listener->local_address()->port;
    std::thread([listener, answer] {
        std::array<char, 1024> block;
        for (;;) {
            // A failed accept is simply tried again.
            auto conn = listener->accept();
            if (!conn) continue;
            std::string head;
            // Reads until the blank line that ends the head, or until the client stops sending, so
            // the answer never goes out before the request has arrived.
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = conn->receive(block);
                if (!n || *n == 0) break;
                head.append(block.data(), *n);
            }
            (void)conn->send_all(answer);
        }
    }).detach();
    return port;
}

// The whole answer, or empty when the exchange failed.
std::string exchange(std::uint16_t port) {
    // A connect that does not finish within 5 s counts as a failed exchange.
    auto conn = TcpStream::connect(SocketAddress::loopback_v4(port), std::chrono::seconds(5));
    if (!conn) return {};
    if (!conn->send_all(kRequest)) return {};
    std::string answer;
    std::array<char, 1024> block;
    // Reads until the peer closes or an error occurs, which ends the exchange because the request
    // asks for Connection: close.
    for (;;) {
        auto n = conn->receive(block);
        if (!n || *n == 0) break;
        answer.append(block.data(), *n);
    }
    return answer;
}

std::uint16_t bridge_port() {
    // A function-local static starts the bridge once, on the first call, however many benchmarks
    // ask for the port.
    static const std::uint16_t port = start_bridge();
    return port;
}

// The first call starts the bridge if needed and makes one real exchange with it, so the minimal
// server's answer is whatever the bridge sent then.
std::uint16_t minimal_port() {
    // The minimal server answers with exactly the bridge's bytes.
    static const std::uint16_t port = start_minimal(exchange(bridge_port()));
    return port;
}

void run(benchmark::State& state, std::uint16_t port) {
    for (auto _ : state) {
        const std::string answer = exchange(port);
        // An empty answer skips the benchmark, and the loop must then be left at once.
        if (answer.empty()) {
            state.SkipWithError("the exchange failed");
            break;
        }
        benchmark::DoNotOptimize(answer.data());
    }
    // One item per iteration makes the report show requests per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_MinimalAcceptReadWriteClose(benchmark::State& state) { run(state, minimal_port()); }
void BM_BridgeStatusRoute(benchmark::State& state) { run(state, bridge_port()); }

// Real time, because the work happens in the server threads and in waits on sockets, which this
// thread's processor time would miss; with aggregates only, each benchmark reports a median, which
// RatioReporter keeps.
BENCHMARK(BM_MinimalAcceptReadWriteClose)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_BridgeStatusRoute)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // GetAdjustedRealTime is the time per iteration in the run's unit, the same for both
        // benchmarks, so the ratio has no unit: a minimal median of 50 µs and a bridge median of
        // 62.5 µs give 0.8.
        for (const Run& run : runs)
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> medians;
};

// Both servers in turn, each first in half of the pairs, so changes in the
// machine's load fall on both alike: minimal time over bridge time, which is
// the bridge's request rate over the minimal one's.
double paired_ratio(int rounds) {
    using clock = std::chrono::steady_clock;
    clock::duration minimal{}, bridge{};
    // Only the exchange itself is timed, and its time is added to the given sum.
    const auto time = [](std::uint16_t port, clock::duration& sum) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(exchange(port).size());
        sum += clock::now() - t0;
    };
    // Even rounds time the minimal server first, odd rounds the bridge first.
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            time(minimal_port(), minimal);
            time(bridge_port(), bridge);
        } else {
            time(bridge_port(), bridge);
            time(minimal_port(), minimal);
        }
    }
    return std::chrono::duration<double>(minimal).count() / std::chrono::duration<double>(bridge).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The interleave switch goes right after the program name, before the user's own arguments;
    // the string lives to the end of main, since args holds only a pointer into it.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // This first call to minimal_port starts both servers, and because the minimal server replays
    // the bridge's answer, finding the idle state in it shows that the bridge answered its status
    // route.
    if (exchange(minimal_port()).find("\"state\":\"idle\"") == std::string::npos) {
        std::fprintf(stderr, "the bridge did not answer its status route\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto minimal = reporter.medians.find("BM_MinimalAcceptReadWriteClose");
    const auto bridge = reporter.medians.find("BM_BridgeStatusRoute");
    // Skipped when either median is missing, for instance when a filter left one benchmark out, or
    // when the divisor is zero.
    if (minimal != reporter.medians.end() && bridge != reporter.medians.end() && bridge->second > 0)
        std::printf("ratio (bridge status requests/s / minimal loop requests/s, medians): %.3f (target >= 0.8)\n",
                    minimal->second / bridge->second);
    // The paired ratio runs after the benchmarks in any case.
    std::printf("ratio (the same, 10000 alternating pairs): %.3f (target >= 0.8)\n", paired_ratio(10000));
    double load[3];
    // The load average is printed only when all three samples were read.
    if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    benchmark::Shutdown();
    return 0;
}
