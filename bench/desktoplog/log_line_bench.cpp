// log_line from three threads at once against plain write(2) calls of the
// same bytes from three threads, into a file opened the same way. The
// figure to watch is the ratio of the two rates, printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "desktoplog/log.h"

namespace {

const std::string kMessage(
    "GET /api/models 200 12ms {\"models\":[\"alpha\",\"beta\",\"gamma\"],\"engine\":\"cpu\",\"queue\":0}");
const std::string kEntry = "[host] " + kMessage + "\n";

std::filesystem::path bench_file(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string("tavrel-bench-") + name + "-" +
                                                     std::to_string(::getpid()) + ".log");
}

tavrel::LogHandle g_handle;
int g_fd = -1;

void BM_LogLine(benchmark::State& state) {
    if (state.thread_index() == 0) {
        std::filesystem::remove(bench_file("log"));
        g_handle = tavrel::open_log_handle(bench_file("log"));
    }
    for (auto _ : state) tavrel::log_line(g_handle, "host", kMessage);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntry.size()));
    if (state.thread_index() == 0) {
        g_handle.reset();
        std::filesystem::remove(bench_file("log"));
    }
}

void BM_PlainWrite(benchmark::State& state) {
    if (state.thread_index() == 0) {
        std::filesystem::remove(bench_file("plain"));
        g_fd = ::open(bench_file("plain").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    for (auto _ : state) benchmark::DoNotOptimize(::write(g_fd, kEntry.data(), kEntry.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntry.size()));
    if (state.thread_index() == 0) {
        ::close(g_fd);
        std::filesystem::remove(bench_file("plain"));
    }
}

BENCHMARK(BM_PlainWrite)->Threads(1)->Threads(3)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LogLine)->Threads(1)->Threads(3)->UseRealTime()->MinTime(1.0);

// Collects the items-per-second figures to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const double rate = run.iterations / run.real_accumulated_time;
            if (run.benchmark_name().find("BM_PlainWrite") == 0) plain_ = rate;
            if (run.benchmark_name().find("BM_LogLine") == 0) log_ = rate;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (plain_ > 0 && log_ > 0)
            std::printf("log_line / plain write(2), three threads: %.2f (target at least 0.80)\n", log_ / plain_);
    }

private:
    double plain_ = 0, log_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
