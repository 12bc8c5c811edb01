// loopback_http_get against the smallest possible exchange with the same
// local peer: a blocking socket that connects, writes the same request and
// reads until the peer closes. The figure that matters is the ratio of the
// two throughputs (raw time / client time), printed at the end.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "identity/loopback_client.h"
#include "platform/socket.h"

namespace {

using tavrel::platform::TcpListener;

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
    "{\"ok\":true,\"uptimeSec\":12,\"version\":\"0.2.19\"}";

// Answers every connection like the App Host's health route, one at a time.
class Peer {
public:
    Peer() {
        listener_ = TcpListener::bind_loopback(0, 128).value();
        port_ = listener_.local_address()->port;
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        stop_ = true;
        {
            // One last connection, closed at once, wakes the accept.
            auto wake = tavrel::platform::TcpStream::connect(tavrel::platform::SocketAddress::loopback_v4(port_),
                                                             std::chrono::milliseconds(800));
        }
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        std::array<char, 2048> block;
        while (!stop_) {
            auto conn = listener_.accept();
            if (!conn) continue;
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = conn->receive(block);
                if (!n || *n == 0) break;
                head.append(block.data(), *n);
            }
            (void)conn->send_all(kAnswer);
        }
    }

    TcpListener listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Peer& peer() {
    static Peer p;
    return p;
}

std::string request_text() {
    return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer().port()) +
           "\r\nConnection: close\r\n\r\n";
}

// Bytes received, or -1 when the connection failed.
long raw_exchange(const std::string& request) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(peer().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::array<char, 4096> block;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    long total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    return total;
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
    const std::string request = request_text();
    for (auto _ : state) {
        const long total = raw_exchange(request);
        if (total < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_LoopbackHttpGet(benchmark::State& state) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer().port()) + "/api/health";
    for (auto _ : state) {
        auto r = tavrel::loopback_http_get(url);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->body.data());
    }
}

BENCHMARK(BM_RawSocketRoundTrip)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_LoopbackHttpGet)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Keeps the median time per exchange of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> medians;
};

// Both exchanges in turn, so load changes on the machine fall on both alike:
// the sum of raw times over the sum of client times.
double paired_ratio(int rounds) {
    const std::string request = request_text();
    const std::string url = "http://127.0.0.1:" + std::to_string(peer().port()) + "/api/health";
    using clock = std::chrono::steady_clock;
    clock::duration raw{}, get{};
    const auto time_raw = [&] {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(raw_exchange(request));
        raw += clock::now() - t0;
    };
    const auto time_get = [&] {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(tavrel::loopback_http_get(url).ok());
        get += clock::now() - t0;
    };
    // Each goes first in half of the pairs, so neither gains from its place.
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            time_raw();
            time_get();
        } else {
            time_get();
            time_raw();
        }
    }
    return std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(get).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Interleaved repetitions, so a change in the machine's load affects both
    // sides of the ratio alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto raw = reporter.medians.find("BM_RawSocketRoundTrip");
    const auto get = reporter.medians.find("BM_LoopbackHttpGet");
    if (raw != reporter.medians.end() && get != reporter.medians.end() && get->second > 0) {
        const double ratio = raw->second / get->second;
        std::printf("ratio (raw socket round trip time / loopback_http_get time, medians): %.3f (target >= 0.9)\n",
                    ratio);
    }
    std::printf("ratio (the same, 20000 alternating pairs): %.3f (target >= 0.9)\n", paired_ratio(20000));
    double load[3];
    if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    benchmark::Shutdown();
    return 0;
}
