// Asset table lookups against a std::unordered_map doing the same work, and the
// table's chunked Brotli decoding against the library's one-shot decoder on the
// same stream. Prints the ratios at the end (target: decode ratio >= 0.9).
// On a busy machine run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true: the ratios then use medians.

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include "context/asset_table.h"
#include "context/asset_table_embedded.h"

namespace tavrel {
EmbeddedAssetTable bench_assets();
}

namespace {

using Bytes = std::vector<std::uint8_t>;

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Baseline = std::unordered_map<std::string, std::span<const std::uint8_t>, StringHash, std::equal_to<>>;

const tavrel::EmbeddedAssetTable& table() {
    static const tavrel::EmbeddedAssetTable t = tavrel::bench_assets();
    return t;
}

const Baseline& baseline() {
    static const Baseline map = [] {
        Baseline m;
        for (const auto& r : table().iterate()) m.emplace(std::string(r.path), r.data);
        return m;
    }();
    return map;
}

// Paths of a realistic length that are not in the table.
const std::vector<std::string>& missing_paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p;
        for (int i = 0; i < 64; ++i) p.push_back("/assets/chunk-" + std::to_string(i * 7919) + "-a1b2c3.js");
        return p;
    }();
    return paths;
}

void BM_TableGetMissing(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(table().get(missing_paths()[i++ & 63]));
}
BENCHMARK(BM_TableGetMissing);

void BM_UnorderedMapMissing(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const auto it = baseline().find(std::string_view(missing_paths()[i++ & 63]));
        std::optional<tavrel::AssetBytes> out;
        if (it != baseline().end()) out = tavrel::decode_brotli_stream(it->second);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_UnorderedMapMissing);

constexpr std::string_view kSmall = "/index.html";

void BM_TableGetFoundSmall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(table().get(kSmall));
}
BENCHMARK(BM_TableGetFoundSmall);

void BM_UnorderedMapFoundSmall(benchmark::State& state) {
    for (auto _ : state) {
        const auto it = baseline().find(kSmall);
        std::optional<tavrel::AssetBytes> out;
        if (it != baseline().end()) out = tavrel::decode_brotli_stream(it->second);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_UnorderedMapFoundSmall);

// About 4 MiB of script-like text, compressed once at the table's quality.
struct Large {
    Bytes plain;
    Bytes stream;
};
const Large& large() {
    static const Large l = [] {
        Large out;
        std::uint32_t x = 1;
        std::string text;
        while (text.size() < (4u << 20)) {
            x = x * 1103515245u + 12345u;
            text += "export function f" + std::to_string(x % 5000) + "(a, b) { return a * " +
                    std::to_string((x >> 8) % 977) + " + b.length; }\n";
        }
        out.plain.assign(text.begin(), text.end());
        out.stream.resize(BrotliEncoderMaxCompressedSize(out.plain.size()));
        std::size_t size = out.stream.size();
        BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, out.plain.size(),
                              out.plain.data(), &size, out.stream.data());
        out.stream.resize(size);
        return out;
    }();
    return l;
}

void BM_DecodeChunked(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tavrel::decode_brotli_stream(large().stream));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().plain.size()));
}
BENCHMARK(BM_DecodeChunked)->Unit(benchmark::kMillisecond);

// The one-shot decoder is told the decoded size, which the table does not
// store. Its buffer is fresh memory that nobody fills first, as the chunked
// path's is: a zero-filled buffer would charge the baseline a pass over
// 4 MiB that the chunked path never makes.
void BM_DecodeOneShot(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[large().plain.size()]);
        std::size_t size = large().plain.size();
        const auto r = BrotliDecoderDecompress(large().stream.size(), large().stream.data(), &size, out.get());
        if (r != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("one-shot decode failed");
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().plain.size()));
}
BENCHMARK(BM_DecodeOneShot)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; it resists
        // the noise of a busy machine better than one run.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                seconds_[name] = r.GetAdjustedRealTime();
                from_median_.insert(name);
            } else if (r.run_type == Run::RT_Iteration && !from_median_.count(name)) {
                seconds_[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ratio = [&](const char* what, const char* a, const char* b, const char* note) {
            if (!seconds_.count(a) || !seconds_.count(b)) return;
            std::printf("%-52s %6.2f  %s\n", what, seconds_[a] / seconds_[b], note);
        };
        std::printf("\nratios measured in this run\n");
        ratio("get of a missing path / unordered_map miss", "BM_TableGetMissing", "BM_UnorderedMapMissing",
              "(time; lower is faster)");
        ratio("get of a small file / unordered_map + same decode", "BM_TableGetFoundSmall",
              "BM_UnorderedMapFoundSmall", "(time; lower is faster)");
        ratio("decode throughput, chunked / one-shot", "BM_DecodeOneShot", "BM_DecodeChunked",
              "(throughput; target >= 0.90)");
    }

private:
    std::map<std::string, double> seconds_;
    std::set<std::string> from_median_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!table().get(kSmall)) {
        std::fprintf(stderr, "the benchmark table has no %s\n", std::string(kSmall).c_str());
        return 1;
    }
    large();  // compress the large stream before anything is timed
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
