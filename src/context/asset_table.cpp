/*
 * Looks up and decodes the compiled-in files: find hashes a path to the one record that could hold
 * it and compares paths, and get decodes that record's Brotli stream into an AssetBytes block
 * grown with realloc and written in place through tail and extend.
 */
#include "context/asset_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <brotli/decode.h>

#include "context/siphash.h"

namespace tavrel {

// Example: with 8 displacement pairs, g = 13 picks pair 5, and the 32-bit sum is then reduced
// modulo record_count; empty spans would divide by zero, which find rules out first.
std::size_t perfect_hash_slot(std::span<const DisplacementPair> displacements, std::size_t record_count,
                              std::uint64_t key, std::string_view path) noexcept {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
    const auto [first, second] = siphash::sip13_128(0, key, bytes);
    const auto g = static_cast<std::uint32_t>(first >> 32);
    const auto f1 = static_cast<std::uint32_t>(first);
    const auto f2 = static_cast<std::uint32_t>(second);
    const DisplacementPair& d = displacements[g % displacements.size()];
    const std::uint32_t index = d.d2 + f1 * d.d1 + f2;  // wraps modulo 2^32
    return index % record_count;
}

AssetBytes::AssetBytes(std::size_t capacity) { grow(capacity); }

AssetBytes::AssetBytes(AssetBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AssetBytes& AssetBytes::operator=(AssetBytes&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

AssetBytes::~AssetBytes() { std::free(data_); }

void AssetBytes::grow(std::size_t at_least) {
    if (at_least <= capacity_) return;
    // At least doubling keeps repeated 4,096-byte tails cheap, e.g. capacity 5,000 needing 9,096
    // becomes 10,000; on failure the old block stays as it was.
    const std::size_t capacity = std::max(at_least, capacity_ * 2);
    void* p = std::realloc(data_, capacity);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = capacity;
}

void AssetBytes::append(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    grow(size_ + count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
}

// The pointer holds only until the next call that can grow the block, and size stays unchanged
// until extend.
std::uint8_t* AssetBytes::tail(std::size_t count) {
    grow(size_ + count);
    return data_ + size_;
}

std::optional<AssetBytes> decode_brotli_stream(std::span<const std::uint8_t> stream) {
    constexpr std::size_t chunk = 4096;
    struct Free {
        void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
    };
    const std::unique_ptr<BrotliDecoderState, Free> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    // Capacity starts at the compressed size, and grow doubles it as output arrives.
    AssetBytes result(stream.size());
    std::size_t offset = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = stream.data();
    for (;;) {
        // A new slice is fed only once the last is used up, e.g. a 10,000-byte stream goes in as
        // 4,096, 4,096 and 1,808 bytes.
        if (available_in == 0 && offset < stream.size()) {
            next_in = stream.data() + offset;
            available_in = std::min(chunk, stream.size() - offset);
            offset += available_in;
        }
        // The 4,096-byte output buffer is the result's own free end, so what
        // a step writes is appended where it lands.
        std::uint8_t* const buffer = result.tail(chunk);
        std::size_t available_out = chunk;
        std::uint8_t* next_out = buffer;
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        result.extend(static_cast<std::size_t>(next_out - buffer));
        // More output loops to a fresh tail; more input is a failure only once every input byte
        // has been handed over.
        switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            return result;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (offset >= stream.size()) return std::nullopt;  // the stream was cut short
            break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

// A missing path and a stream that fails to decode both give nullopt.
std::optional<AssetBytes> EmbeddedAssetTable::get(std::string_view path) const {
    const AssetRecord* record = assets_.find(path);
    if (!record) return std::nullopt;
    return decode_brotli_stream(record->data);
}

std::vector<CspEntry> EmbeddedAssetTable::csp_hashes(std::string_view page) const {
    // Global entries first; a page without its own record gets just the global list.
    std::vector<CspEntry> out(global_csp_.begin(), global_csp_.end());
    if (const PageCspRecord* own = page_csp_.find(page)) out.insert(out.end(), own->hashes.begin(), own->hashes.end());
    return out;
}

}  // namespace tavrel
