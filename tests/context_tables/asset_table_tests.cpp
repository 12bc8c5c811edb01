/*
 * Checks the generated asset tables against the folders they were built from: each file is found
 * by its exact path and decodes to its bytes, each record sits where the lookup rule puts it, and
 * each JavaScript module gets one script CSP hash. A replacement `operator new` counts allocations
 * on this thread so that a miss can be shown to allocate nothing. Hand-built tables reuse the
 * fixture's records and key to test page CSP entries, damaged streams and empty maps. A separate
 * group feeds `decode_brotli_stream` empty, tiny, boundary-sized, huge, truncated and corrupted
 * streams, and checks that decoded bytes move without being copied.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "context/asset_table.h"
#include "context/asset_table_embedded.h"
#include "context/siphash.h"

namespace tavrel {
// Factory for the table built from the fixture folder; the parameterised tests pair it with
// `TAVREL_TEST_FIXTURE_DIR`, as `embedded_asset_table` is paired with the dist folder.
EmbeddedAssetTable test_fixture_assets();
}

// Counts allocations made on this thread while `counting` is set, to show that
// a lookup allocates nothing until it has found a record.
namespace {
// Thread-local, so allocations made by other threads while a test counts do not reach this total.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

// The replacement pair below allocates with malloc and frees with free, which
// GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Every `new` on this thread is counted while the flag is set, whatever its size.
    if (counting) ++allocations;
    // A zero-byte request still asks malloc for one byte, so `new` of size zero returns a distinct
    // non-null pointer as the language requires.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is also routed to free, since every block here came from malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using tavrel::AssetRecord;
using tavrel::EmbeddedAssetTable;
using Bytes = std::vector<std::uint8_t>;

// Copying a table copies its bytes and nothing needs freeing, so the tests return and copy tables
// by value without cost.
static_assert(std::is_trivially_destructible_v<EmbeddedAssetTable>);
static_assert(std::is_trivially_copyable_v<EmbeddedAssetTable>);

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing or unreadable file gives an empty vector rather than an error.
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// path inside the folder ("/" + generic path) -> contents
std::map<std::string, Bytes> folder_files(const fs::path& root) {
    std::map<std::string, Bytes> out;
    // A missing folder gives an empty map, which the folder test turns into a skip.
    if (!fs::is_directory(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out["/" + e.path().lexically_relative(root).generic_string()] = read_file(e.path());
    return out;
}

Bytes compress(const Bytes& in, int quality = 9) {
    // The 16 extra bytes are slack on top of the encoder's worst-case bound; `size` goes in as the
    // room available and comes back as the bytes written.
    Bytes out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

std::string expected_csp(const Bytes& module) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash is taken over the uncompressed module bytes, in the same form as the CSP text
    // checked against it.
    crypto_hash_sha256(digest, module.data(), module.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    // The original base64 alphabet with padding: a 32-byte digest becomes 44 characters ending in
    // `=`, so the entry is 8 + 44 + 1 = 53 characters.
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

bool is_module(const std::string& p) { return p.ends_with(".js") || p.ends_with(".mjs"); }

// The lookup rule written out again from its definition, to check the
// generator's placement independently of the table's own code.
std::size_t slot_by_rule(const tavrel::AssetMap& map, std::string_view path) {
    const auto [w0, w1] = tavrel::siphash::sip13_128(
        0, map.key, std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    // `g` is the high half of the first word and picks the displacement pair; `f1` and `f2` are
    // the low halves of the two words.
    const std::uint64_t g = w0 >> 32, f1 = w0 & 0xffffffffu, f2 = w1 & 0xffffffffu;
    const auto& d = map.displacements[g % map.displacements.size()];
    // The sum wraps at 32 bits before the modulo; e.g. d1 = 3, d2 = 5, f1 = 2, f2 = 7 over 20
    // records gives (5 + 6 + 7) % 20 = slot 18.
    return ((d.d2 + f1 * d.d1 + f2) & 0xffffffffu) % map.records.size();
}

// The library's decoder given the whole stream at once and all the output
// room it asks for: SUCCESS, ERROR, or NEEDS_MORE_INPUT for a stream that
// merely runs out. (Its one-call form reports all but success as an error.)
BrotliDecoderResult whole_stream_verdict(const Bytes& stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    // A 64 KiB output buffer reused on each pass; the output is thrown away, because only the
    // final verdict matters.
    Bytes out(1 << 16);
    BrotliDecoderResult r;
    do {
        std::size_t available_out = out.size();
        std::uint8_t* next_out = out.data();
        r = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    return r;
}

// The stream with one byte changed so that the decoder reports an error
// (not merely a stream that runs out); empty when no such byte is found.
Bytes damaged_so_the_decoder_fails(const Bytes& stream) {
    // The search starts a third of the way in, so the change lands after the stream has begun
    // producing output.
    for (std::size_t at = stream.size() / 3; at < stream.size(); ++at) {
        for (const std::uint8_t flip : {0xffu, 0x55u, 0x0fu}) {
            Bytes damaged = stream;
            damaged[at] ^= flip;
            // Each try decodes the whole stream again, so a long search costs one full decode per
            // byte and mask tried.
            if (whole_stream_verdict(damaged) == BROTLI_DECODER_RESULT_ERROR) return damaged;
        }
    }
    return {};
}

struct NamedTable {
    // `name` labels the parameter in test names and output; `table` builds the table; `folder`
    // holds the files it must match.
    const char* name;
    EmbeddedAssetTable (*table)();
    const char* folder;
};

// gtest calls this to print the parameter, so failures name the table instead of dumping the
// struct's bytes.
void PrintTo(const NamedTable& t, std::ostream* os) { *os << t.name; }

class AssetTableAgainstFolder : public ::testing::TestWithParam<NamedTable> {};

TEST_P(AssetTableAgainstFolder, EveryFileFoundAndDecodedToItsBytes) {
    const EmbeddedAssetTable table = GetParam().table();
    const auto files = folder_files(GetParam().folder);
    if (files.empty()) GTEST_SKIP() << "the folder " << GetParam().folder << " holds no file";
    ASSERT_EQ(table.iterate().size(), files.size());
    // One displacement pair per five files, rounded up: 20 files give (20 + 4) / 5 = 4 pairs.
    ASSERT_EQ(table.assets().displacements.size(), (files.size() + 4) / 5);
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        const auto got = table.get(path);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->to_vector(), bytes);
    }
}

// Iteration yields every file of the folder once, in the stored (hash)
// order, each with its stored stream rather than the decoded bytes.
TEST_P(AssetTableAgainstFolder, IteratesStoredStreamsInHashOrder) {
    const EmbeddedAssetTable table = GetParam().table();
    const auto files = folder_files(GetParam().folder);
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < table.iterate().size(); ++i) {
        const AssetRecord& r = table.iterate()[i];
        SCOPED_TRACE(std::string(r.path));
        ++seen[std::string(r.path)];
        // `i` is the record's position in iteration, so this checks that the generator stored each
        // path in the slot its own hash selects.
        EXPECT_EQ(slot_by_rule(table.assets(), r.path), i);  // each path lands on its own record
        const auto decoded = tavrel::decode_brotli_stream(r.data);  // the stored bytes are the stream
        ASSERT_TRUE(decoded.has_value());
        // `at` throws for a stored path not present in the folder, which fails the test.
        EXPECT_EQ(decoded->to_vector(), files.at(std::string(r.path)));
        // When decoding changed the bytes, the record holds the compressed stream and not the
        // plain file; an empty file is exempt.
        if (!decoded->empty()) EXPECT_FALSE(std::equal(r.data.begin(), r.data.end(), decoded->begin(), decoded->end()));
    }
    std::map<std::string, int> every_file_once;
    // Comparing against a map of ones catches a path stored twice as well as a file missing from
    // the table.
    for (const auto& [path, bytes] : files) every_file_once[path] = 1;
    EXPECT_EQ(seen, every_file_once);
}

TEST_P(AssetTableAgainstFolder, OneCspEntryPerModule) {
    const EmbeddedAssetTable table = GetParam().table();
    // A multiset, because two modules with identical bytes yield the same hash twice.
    std::multiset<std::string> expected;
    for (const auto& [path, bytes] : folder_files(GetParam().folder))
        if (is_module(path)) expected.insert(expected_csp(bytes));
    std::multiset<std::string> got;
    for (const tavrel::CspEntry& e : table.global_csp()) {
        EXPECT_EQ(e.kind, tavrel::CspKind::script);
        EXPECT_EQ(e.text.size(), 53u);
        EXPECT_TRUE(e.text.starts_with("'sha256-"));
        EXPECT_TRUE(e.text.ends_with("='"));
        got.emplace(e.text);
    }
    EXPECT_EQ(got, expected);
    // With no page entries, every path gets the global list in the same order, whether it names a
    // stored page, the root or nothing.
    for (const char* page : {"/index.html", "/examples/sample.html", "/", "/no-such-page.html"}) {
        SCOPED_TRACE(page);
        const auto list = table.csp_hashes(page);
        ASSERT_EQ(list.size(), table.global_csp().size());
        EXPECT_TRUE(std::equal(list.begin(), list.end(), table.global_csp().begin(),
                               [](auto& a, auto& b) { return a.text == b.text && a.kind == b.kind; }));
    }
    EXPECT_TRUE(table.page_csp().displacements.empty());
    EXPECT_TRUE(table.page_csp().records.empty());
    // The empty page map still carries the asset map's key.
    EXPECT_EQ(table.page_csp().key, table.assets().key);
}

TEST_P(AssetTableAgainstFolder, ExactPathsOnly) {
    const EmbeddedAssetTable table = GetParam().table();
    if (table.iterate().empty()) GTEST_SKIP() << "empty table";
    const std::string index = "/index.html";
    if (!table.get(index)) GTEST_SKIP() << "no /index.html";
    std::string upper = index;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Each case differs from a stored path by one small change, and `get` must reject every one of
    // them.
    const std::pair<const char*, std::string> misses[] = {
        {"without the leading slash", index.substr(1)},
        {"in capitals", upper},
        {"with a query", index + "?v=1"},
        {"with a fragment", index + "#top"},
        {"with a trailing slash", index + "/"},
        {"with a doubled slash", "/" + index},
        {"cut short", index.substr(0, index.size() - 1)},
        {"with a trailing NUL", index + std::string(1, '\0')},
        {"the root", "/"},
        {"empty", ""},
    };
    for (const auto& [name, path] : misses) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(table.get(path).has_value());
    }
}

// The test names come from `NamedTable::name`, giving `Tables/AssetTableAgainstFolder.…/embedded`
// and `…/fixture`.
INSTANTIATE_TEST_SUITE_P(Tables, AssetTableAgainstFolder,
                         ::testing::Values(NamedTable{"embedded", tavrel::embedded_asset_table, TAVREL_TEST_DIST_DIR},
                                           NamedTable{"fixture", tavrel::test_fixture_assets,
                                                      TAVREL_TEST_FIXTURE_DIR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AssetTable, FixtureHasTheCasesTheTestsNeed) {
    const EmbeddedAssetTable table = tavrel::test_fixture_assets();
    // These counts fix the fixture's contents: the other tests rely on the empty file, the spaced
    // path, the `/same/` files and the large noise file.
    EXPECT_EQ(table.iterate().size(), 20u);
    EXPECT_EQ(table.global_csp().size(), 2u);  // app-4f1c.js and worker-9a.mjs, not the source map
    const auto empty = table.get("/empty.txt");
    ASSERT_TRUE(empty.has_value());  // an empty file is found and decodes to no bytes
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(table.get("/with space/read me.txt").has_value());
    const auto noise = std::find_if(table.iterate().begin(), table.iterate().end(),
                                    [](auto& r) { return r.path == "/assets/noise.bin"; });
    ASSERT_NE(noise, table.iterate().end());
    EXPECT_GT(noise->data.size(), 4u * 4096u);  // several input chunks
}

// A table whose pages carry CSP entries of their own: a page gets the global
// entries and then its own; another page only the global ones.
TEST(AssetTable, PageWithItsOwnCspEntries) {
    const EmbeddedAssetTable fixture = tavrel::test_fixture_assets();
    static const tavrel::CspEntry index_own[] = {
        {tavrel::CspKind::script, "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
        {tavrel::CspKind::script, "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"},
    };
    static const tavrel::CspEntry sample_own[] = {
        {tavrel::CspKind::script, "'sha256-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='"},
    };
    const std::string_view pages[] = {"/index.html", "/examples/sample.html"};
    // One displacement pair that sends the two pages to two different records.
    const std::uint64_t key = fixture.assets().key;
    std::vector<tavrel::DisplacementPair> pairs;
    // A single pair with d2 = 0 serves both pages; d1 is tried from 0 to 63 until the pages land
    // on different slots of the two-record map.
    for (std::uint32_t d1 = 0; d1 < 64 && pairs.empty(); ++d1) {
        const std::vector<tavrel::DisplacementPair> candidate{{d1, 0}};
        if (tavrel::perfect_hash_slot(candidate, 2, key, pages[0]) != tavrel::perfect_hash_slot(candidate, 2, key, pages[1]))
            pairs = candidate;
    }
    ASSERT_FALSE(pairs.empty());
    std::vector<tavrel::PageCspRecord> records(2);
    // Each record is written to the slot its page hashes to, as the generator would place it.
    records[tavrel::perfect_hash_slot(pairs, 2, key, pages[0])] = {pages[0], index_own};
    records[tavrel::perfect_hash_slot(pairs, 2, key, pages[1])] = {pages[1], sample_own};
    const EmbeddedAssetTable table(fixture.assets(), fixture.global_csp(), tavrel::PageCspMap{pairs, records, key});

    const auto texts = [](const std::vector<tavrel::CspEntry>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.emplace_back(e.text);
        return out;
    };
    std::vector<std::string> global;
    for (const auto& e : fixture.global_csp()) global.emplace_back(e.text);
    auto expected = global;
    expected.insert(expected.end(), {std::string(index_own[0].text), std::string(index_own[1].text)});
    EXPECT_EQ(texts(table.csp_hashes("/index.html")), expected);
    expected = global;
    expected.emplace_back(sample_own[0].text);
    EXPECT_EQ(texts(table.csp_hashes("/examples/sample.html")), expected);
    // With only two records every path lands on one of the page records, so these two lookups pass
    // only if the stored path is compared and the page entries refused.
    EXPECT_EQ(texts(table.csp_hashes("/other.html")), global);
    EXPECT_EQ(texts(table.csp_hashes("/index.htm")), global);
}

// A path whose hash picks a record of the same length but other bytes.
TEST(AssetTable, SameLengthOtherPathGivesNothing) {
    const EmbeddedAssetTable table = tavrel::test_fixture_assets();
    const std::size_t length = std::string_view("/same/00.bin").size();
    int probes = 0;
    // At most 10000 candidates are tried, stopping once 20 useful ones have been probed.
    for (int i = 0; i < 10000 && probes < 20; ++i) {
        char candidate[32];
        std::snprintf(candidate, sizeof candidate, "/same/%02d.bix", i % 100);
        std::string path = candidate;
        // Positions 10 and 11 are the `i` and `x` of `.bix`; e.g. i = 205 gives `/same/05.bca`.
        // Every candidate has the 12 characters of `/same/00.bin`.
        path[10] = static_cast<char>('a' + i / 100 % 26);
        path[11] = static_cast<char>('a' + i / 2600 % 26);
        ASSERT_EQ(path.size(), length);
        const AssetRecord& hit = table.iterate()[slot_by_rule(table.assets(), path)];
        // Only a path whose slot holds a different path of the same length is probed, so a length
        // check alone cannot reject it and the bytes must be compared.
        if (hit.path.size() != length || hit.path == path) continue;
        ++probes;
        SCOPED_TRACE(path + " selects " + std::string(hit.path));
        EXPECT_FALSE(table.get(path).has_value());
    }
    EXPECT_EQ(probes, 20);
}

TEST(AssetTable, MissesAllocateNothing) {
    const EmbeddedAssetTable table = tavrel::test_fixture_assets();
    const std::string_view misses[] = {"/", "/index.htm", "/same/99.bin", "/assets/app-4f1c.js?x", ""};
    // The counter is reset just before counting starts, so allocations from building the table and
    // the path list are excluded.
    allocations = 0;
    counting = true;
    bool any = false;
    // Both the raw map lookup and the decoding `get` are measured; none of these paths is stored,
    // so nothing is decoded.
    for (const auto path : misses) any |= table.assets().find(path) != nullptr;
    for (const auto path : misses) any |= table.get(path).has_value();
    counting = false;
    EXPECT_FALSE(any);
    EXPECT_EQ(allocations, 0u);
}

TEST(AssetTable, EmptyMapAnswersNothingWithoutHashing) {
    // A path whose bytes cannot be read: hashing it would crash the test.
    const std::string_view unreadable(static_cast<const char*>(nullptr), 1 << 20);
    const EmbeddedAssetTable empty;
    EXPECT_FALSE(empty.get(unreadable).has_value());
    EXPECT_TRUE(empty.iterate().empty());
    EXPECT_TRUE(empty.csp_hashes(unreadable).empty());
    // Records without displacement pairs are an empty map too.
    const EmbeddedAssetTable fixture = tavrel::test_fixture_assets();
    // The same records and key with an empty displacement list: an empty list must also count as
    // an empty map, not be indexed by `g % 0`.
    const EmbeddedAssetTable no_pairs(tavrel::AssetMap{{}, fixture.iterate(), fixture.assets().key},
                                      fixture.global_csp(), fixture.page_csp());
    EXPECT_FALSE(no_pairs.get(unreadable).has_value());
    EXPECT_FALSE(no_pairs.get("/index.html").has_value());
    empty.setup();
}

// A damaged stream gives nothing; the other records are unaffected. The
// random file's stream runs over several input chunks and is cut short; the
// script's stream is a compressed text that the decoder rejects part way.
TEST(AssetTable, DamagedRecordGivesNothingOthersStillDecode) {
    const EmbeddedAssetTable fixture = tavrel::test_fixture_assets();
    const auto files = folder_files(TAVREL_TEST_FIXTURE_DIR);
    const auto index_of = [&](std::string_view path) {
        return static_cast<std::size_t>(
            std::find_if(fixture.iterate().begin(), fixture.iterate().end(), [&](auto& r) { return r.path == path; }) -
            fixture.iterate().begin());
    };
    const auto stored = [&](std::string_view path) {
        // `index_of` gives the end position for a path that is absent, so both paths used here
        // must be in the fixture.
        const auto data = fixture.iterate()[index_of(path)].data;
        return Bytes(data.begin(), data.end());
    };
    const Bytes noise = stored("/assets/noise.bin");
    // The first half of the noise stream: it stops in the middle, after several input chunks have
    // been consumed.
    const Bytes cut(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(noise.size() / 2));
    const Bytes damaged = damaged_so_the_decoder_fails(stored("/assets/app-4f1c.js"));
    ASSERT_FALSE(damaged.empty());
    const std::tuple<const char*, std::string_view, Bytes> cases[] = {
        {"cut short", "/assets/noise.bin", cut},
        {"damaged", "/assets/app-4f1c.js", damaged},
    };
    for (const auto& [name, damaged_path, bytes] : cases) {
        SCOPED_TRACE(name);
        // A fresh copy of the records per case, so only one record is damaged at a time.
        std::vector<AssetRecord> records(fixture.iterate().begin(), fixture.iterate().end());
        records[index_of(damaged_path)].data = bytes;
        // The displacements and key are reused and no path changes, so every record stays in the
        // slot its path hashes to.
        const EmbeddedAssetTable table(tavrel::AssetMap{fixture.assets().displacements, records, fixture.assets().key},
                                       fixture.global_csp(), fixture.page_csp());
        EXPECT_FALSE(table.get(damaged_path).has_value());
        // Every other file must still decode to its folder contents, showing that one bad record
        // leaves the rest untouched.
        for (const auto& [path, content] : files) {
            if (path == damaged_path) continue;
            SCOPED_TRACE(path);
            const auto got = table.get(path);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->to_vector(), content);
        }
    }
}

TEST(BrotliStream, DecodesAcrossChunkAndBufferBoundaries) {
    Bytes random(300000);
    std::uint32_t x = 12345;
    // A linear congruential step whose top byte gives each output byte, so the data barely
    // compresses and the stream is about as long as the data.
    for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    struct Case {
        const char* name;
        Bytes content;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {42}},
        {"exactly one output buffer", Bytes(4096, 7)},
        {"one past an output buffer", Bytes(4097, 7)},
        {"incompressible, many input chunks", random},
        {"highly compressible, far larger than the stream", Bytes(3 << 20, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = tavrel::decode_brotli_stream(compress(c.content));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->to_vector(), c.content);
    }
}

// A text stream damaged in its middle so that decoding fails with an error
// part way through: nothing is returned, not the part decoded before.
TEST(BrotliStream, DecoderErrorGivesNothing) {
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + " of a text that the decoder takes apart\n";
    const Bytes plain(text.begin(), text.end());
    const Bytes stream = compress(plain);
    // The intact stream must decode, so a later failure comes from the changed byte alone.
    ASSERT_EQ(whole_stream_verdict(stream), BROTLI_DECODER_RESULT_SUCCESS);
    const Bytes damaged = damaged_so_the_decoder_fails(stream);
    ASSERT_FALSE(damaged.empty()) << "no single changed byte made the stream fail";
    EXPECT_FALSE(tavrel::decode_brotli_stream(damaged).has_value());
}

TEST(BrotliStream, DecodedBytesMoveWithoutCopying) {
    auto decoded = tavrel::decode_brotli_stream(compress(Bytes(10000, 3)));
    ASSERT_TRUE(decoded.has_value());
    const std::uint8_t* block = decoded->data();
    tavrel::AssetBytes moved = std::move(*decoded);
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(moved.size(), 10000u);
    // After the move the source is empty and holds no pointer, so only `moved` owns the block.
    EXPECT_TRUE(decoded->empty());
    EXPECT_EQ(decoded->data(), nullptr);
    // Destroying the source before reading `moved` shows that the block outlives it.
    decoded.reset();
    EXPECT_EQ(moved.to_vector(), Bytes(10000, 3));
}

TEST(BrotliStream, AnyCutGivesNothing) {
    Bytes text;
    // A letter chosen by `i * 7 % 10` and raised by `i % 3`; e.g. i = 1 gives `h` + 1 = `i`.
    for (int i = 0; i < 3000; ++i) text.push_back(static_cast<std::uint8_t>("abcdefghij"[i * 7 % 10] + i % 3));
    const Bytes small = compress(text);
    // Every proper prefix is tried, starting with the empty span, and each must fail rather than
    // return part of the output.
    for (std::size_t n = 0; n < small.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        EXPECT_FALSE(tavrel::decode_brotli_stream(std::span(small.data(), n)).has_value());
    }
    Bytes random(20000);
    std::uint32_t x = 7;
    for (auto& b : random) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const Bytes large = compress(random);
    ASSERT_GT(large.size(), 3u * 4096u);
    // Cuts at multiples of 4096 and one byte short of the whole stream; the assertion above
    // guarantees that all four lie inside it.
    for (const std::size_t n : {std::size_t{4096}, std::size_t{8192}, std::size_t{12288}, large.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        EXPECT_FALSE(tavrel::decode_brotli_stream(std::span(large.data(), n)).has_value());
    }
}

}  // namespace
