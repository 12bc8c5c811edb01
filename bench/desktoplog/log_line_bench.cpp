// log_line from three threads at once against plain write(2) calls of the
// same bytes from three threads, into a file opened with the same flags.
// Repetitions of the two run interleaved, so a change in the machine's load
// falls on both; the figure to watch is the ratio of the median rates,
// printed at the end together with the load average.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// The same flags as the desktop log's file (platform::AppendFile::open).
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

BENCHMARK(BM_PlainWrite)->Threads(1)->Threads(3)->UseRealTime()->MinTime(0.5)->Repetitions(9);
BENCHMARK(BM_LogLine)->Threads(1)->Threads(3)->UseRealTime()->MinTime(0.5)->Repetitions(9);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Collects the entries-per-second rate of every repetition to print the
// ratio of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            rates_[{run.run_name.function_name, int(run.threads)}].push_back(run.iterations /
                                                                            run.real_accumulated_time);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (int threads : {1, 3}) {
            const auto plain = rates_.find({"BM_PlainWrite", threads});
            const auto log = rates_.find({"BM_LogLine", threads});
            if (plain == rates_.end() || log == rates_.end()) continue;
            std::printf("log_line / plain write(2), %d thread%s, median of %zu interleaved runs: %.2f%s\n", threads,
                        threads == 1 ? "" : "s", log->second.size(), median(log->second) / median(plain->second),
                        threads == 3 ? " (target at least 0.80)" : "");
        }
        // Entries written under one lock cannot go faster than one thread
        // writing alone, while plain writes from three threads overlap in
        // the kernel: this is the most any locked log can reach.
        const auto one = rates_.find({"BM_PlainWrite", 1});
        const auto three = rates_.find({"BM_PlainWrite", 3});
        if (one != rates_.end() && three != rates_.end())
            std::printf("plain write(2), 1 thread / 3 threads (the ceiling of a write under a lock): %.2f\n",
                        median(one->second) / median(three->second));
        double load[3];
        if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    }

private:
    std::map<std::pair<std::string, int>, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
