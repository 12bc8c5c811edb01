#pragma once
// The App Host's built user interface, compiled in: one Brotli stream per file
// in a read-only minimal perfect hash table (hash and displace, keyed with
// SipHash-1-3), with the CSP hashes of its JavaScript modules. The value only
// refers to static data; it owns nothing, so copying it copies no file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel {

struct DisplacementPair {
    std::uint32_t d1;
    std::uint32_t d2;
};

struct AssetRecord {
    std::string_view path;
    std::span<const std::uint8_t> data;
};

enum class CspKind : std::uint64_t { script = 0 };

struct CspEntry {
    CspKind kind;
    std::string_view text;
};

using CspHashList = std::span<const CspEntry>;

struct PageCspRecord {
    std::string_view path;
    CspHashList hashes;
};

// Lookup: SipHash-1-3 (128-bit form, k0 = 0, k1 = key) over the path's bytes;
// g picks the displacement pair, (d2 + f1 * d1 + f2) mod 2^32 mod n picks the
// one record that can match. No second probe, no allocation.
template <class Record>
struct PerfectHashMap {
    std::span<const DisplacementPair> displacements;
    std::span<const Record> records;
    std::uint64_t key = 0;

    const Record* find(std::string_view path) const noexcept;
};

// The record index a path hashes to; only meaningful when the map has
// displacement pairs and records.
std::size_t perfect_hash_slot(std::span<const DisplacementPair> displacements, std::size_t record_count,
                              std::uint64_t key, std::string_view path) noexcept;

template <class Record>
const Record* PerfectHashMap<Record>::find(std::string_view path) const noexcept {
    if (displacements.empty() || records.empty()) return nullptr;
    const Record& candidate = records[perfect_hash_slot(displacements, records.size(), key, path)];
    return candidate.path == path ? &candidate : nullptr;
}

using AssetMap = PerfectHashMap<AssetRecord>;
using PageCspMap = PerfectHashMap<PageCspRecord>;

// Decoded file bytes in one heap block. It grows with realloc, which moves a
// large block by remapping its pages rather than copying them and touching
// fresh memory: the decoder does not know the decoded size in advance.
class AssetBytes {
public:
    AssetBytes() = default;
    explicit AssetBytes(std::size_t capacity);
    AssetBytes(AssetBytes&& other) noexcept;
    AssetBytes& operator=(AssetBytes&& other) noexcept;
    AssetBytes(const AssetBytes&) = delete;
    AssetBytes& operator=(const AssetBytes&) = delete;
    ~AssetBytes();

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

    void append(const std::uint8_t* bytes, std::size_t count);
    // Room for `count` more bytes at the end, written in place and then
    // taken in with `extend`; nothing is copied on the way.
    std::uint8_t* tail(std::size_t count);
    void extend(std::size_t count) noexcept { size_ += count; }

private:
    void grow(std::size_t at_least);

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Brotli decoding as get does it: input in chunks of at most 4,096 bytes, a
// 4,096-byte output buffer. A damaged stream, or one that ends early, gives nothing.
std::optional<AssetBytes> decode_brotli_stream(std::span<const std::uint8_t> stream);

class EmbeddedAssetTable {
public:
    constexpr EmbeddedAssetTable() = default;
    constexpr EmbeddedAssetTable(AssetMap assets, CspHashList global_csp, PageCspMap page_csp)
        : assets_(assets), global_csp_(global_csp), page_csp_(page_csp) {}

    // The table needs nothing from the application and holds no resource.
    constexpr void setup() const noexcept {}

    // The decoded file whose path is exactly `path` (leading "/", no query).
    std::optional<AssetBytes> get(std::string_view path) const;

    // Every (path, stored Brotli stream) in stored order.
    std::span<const AssetRecord> iterate() const noexcept { return assets_.records; }

    // The global script hashes, then the page's own entries.
    std::vector<CspEntry> csp_hashes(std::string_view page) const;

    const AssetMap& assets() const noexcept { return assets_; }
    CspHashList global_csp() const noexcept { return global_csp_; }
    const PageCspMap& page_csp() const noexcept { return page_csp_; }

private:
    AssetMap assets_;
    CspHashList global_csp_;
    PageCspMap page_csp_;
};

}  // namespace tavrel
