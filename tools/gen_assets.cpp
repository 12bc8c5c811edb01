// Builds the embedded asset table from a built user interface folder: every
// file compressed as one Brotli stream, the CSP script hashes of its modules,
// and the hash key with displacement pairs of a minimal perfect hash.
//
// usage: tavrel_gen_assets --input DIR --output FILE.cpp --function NS::NAME [--depfile FILE]
//
// The output defines `NS::EmbeddedAssetTable NAME()`, which returns a value
// referring to read-only static data. Output is deterministic: the same folder
// gives the same file byte for byte.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

#include "context/siphash.h"
#include "generated_file.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

struct Failure {
    std::string text;
};

struct Asset {
    fs::path file;
    std::string path;  // "/" + the path inside the folder
    std::string stored;
    std::optional<std::string> csp;
};

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure{"cannot read " + file.string()};
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw Failure{"cannot read " + file.string()};
    return bytes;
}

// Whether `inner` is `outer` or lies below it; both canonical.
bool lies_within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *o != *i) return false;
    return true;
}

struct Walk {
    fs::path root;
    fs::path root_canonical;
    std::vector<fs::path> open_folders;  // canonical paths of the folders being listed
    std::vector<fs::path>& folders;
    std::vector<Asset>& assets;

    void folder(const fs::path& dir) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) throw Failure{"cannot list " + dir.string() + ": " + ec.message()};
        std::vector<fs::path> entries;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) throw Failure{"cannot list " + dir.string() + ": " + ec.message()};
            entries.push_back(it->path());
        }
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) visit(entry);
    }

    void visit(const fs::path& entry) {
        std::error_code ec;
        const fs::file_status own = fs::symlink_status(entry, ec);
        if (ec) throw Failure{"cannot read " + entry.string() + ": " + ec.message()};
        // Links are followed, but only to what lies inside the folder; the
        // table must hold nothing the folder does not.
        const fs::path target = fs::canonical(entry, ec);
        if (ec == std::errc::too_many_symbolic_link_levels)
            throw Failure{"the link " + entry.string() + " forms a loop"};
        if (ec == std::errc::no_such_file_or_directory && fs::is_symlink(own)) return;  // leads nowhere
        if (ec) throw Failure{"cannot read " + entry.string() + ": " + ec.message()};
        if (fs::is_symlink(own) && !lies_within(root_canonical, target))
            throw Failure{"the link " + entry.string() + " leads outside " + root.string()};
        const fs::file_status status = fs::status(target, ec);
        if (ec) throw Failure{"cannot read " + entry.string() + ": " + ec.message()};
        if (fs::is_directory(status)) {
            if (std::find(open_folders.begin(), open_folders.end(), target) != open_folders.end())
                throw Failure{"the link " + entry.string() + " forms a loop"};
            folders.push_back(entry);
            open_folders.push_back(target);
            folder(entry);
            open_folders.pop_back();
            return;
        }
        if (!fs::is_regular_file(status)) return;
        const std::string relative = entry.lexically_relative(root).generic_string();
        if (!tavrel::platform::is_valid_utf8(relative))
            throw Failure{"the file name " + entry.string() + " is not valid UTF-8"};
        assets.push_back(Asset{entry, "/" + relative, {}, {}});
    }
};

std::vector<Asset> collect(const fs::path& root, std::vector<fs::path>& folders) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw Failure{"the folder " + root.string() + " does not exist"};
    const fs::path root_canonical = fs::canonical(root, ec);
    if (ec) throw Failure{"cannot read " + root.string() + ": " + ec.message()};
    std::vector<Asset> assets;
    folders.push_back(root);
    Walk walk{root, root_canonical, {root_canonical}, folders, assets};
    walk.folder(root);
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return assets;
}

bool is_module(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

std::string csp_text(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

std::string compress(const std::string& bytes, const fs::path& file) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    if (out.empty()) out.resize(16);  // size 0 input, or an overflow the call below then reports
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw Failure{"cannot compress " + file.string()};
    out.resize(size);
    return out;
}

// Compression at the highest quality dominates the build step; files are independent.
void compress_all(std::vector<Asset>& assets) {
    std::atomic<std::size_t> next{0};
    std::optional<Failure> failure;
    std::mutex failure_lock;
    const auto work = [&] {
        for (std::size_t i; (i = next++) < assets.size();) {
            try {
                const std::string bytes = read_file(assets[i].file);
                assets[i].stored = compress(bytes, assets[i].file);
                if (is_module(assets[i].path)) assets[i].csp = csp_text(bytes);
            } catch (const Failure& f) {
                const std::lock_guard lock(failure_lock);
                if (!failure) failure = f;
            }
        }
    };
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < count; ++i) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
    if (failure) throw *failure;
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

struct Hashes {
    std::uint32_t g, f1, f2;
};

Hashes hash_path(std::uint64_t key, const std::string& path) {
    const auto [first, second] = tavrel::siphash::sip13_128(
        0, key, std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    return {static_cast<std::uint32_t>(first >> 32), static_cast<std::uint32_t>(first),
            static_cast<std::uint32_t>(second)};
}

// Hash and displace: buckets by g, largest first; each bucket takes the first
// pair (d1, d2) that sends all its paths to distinct free slots.
bool try_key(std::uint64_t key, const std::vector<Asset>& assets, std::vector<Displacement>& pairs,
             std::vector<std::size_t>& slot_of) {
    const std::size_t n = assets.size();
    const std::size_t m = pairs.size();
    std::vector<Hashes> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(m);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = hash_path(key, assets[i].path);
        buckets[hashes[i].g % m].push_back(i);
    }
    std::vector<std::size_t> order(m);
    for (std::size_t b = 0; b < m; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<bool> taken(n, false);
    std::vector<std::size_t> slots;
    for (const std::size_t b : order) {
        const auto& bucket = buckets[b];
        if (bucket.empty()) break;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                slots.clear();
                bool fits = true;
                for (const std::size_t i : bucket) {
                    const std::uint32_t index = d2 + hashes[i].f1 * d1 + hashes[i].f2;
                    const std::size_t slot = index % n;
                    if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
                        fits = false;
                        break;
                    }
                    slots.push_back(slot);
                }
                if (!fits) continue;
                for (std::size_t k = 0; k < bucket.size(); ++k) {
                    taken[slots[k]] = true;
                    slot_of[bucket[k]] = slots[k];
                }
                pairs[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return false;
    }
    return true;
}

struct Layout {
    std::uint64_t key = 0;
    std::vector<Displacement> pairs;
    std::vector<std::size_t> slot_of;
};

Layout search(const std::vector<Asset>& assets) {
    Layout layout;
    if (assets.empty()) return layout;
    std::uint64_t state = 0x74617672656C0001ULL;  // fixed, so the table is reproducible
    layout.pairs.resize((assets.size() + 4) / 5);
    layout.slot_of.resize(assets.size());
    for (int attempt = 0; attempt < 10000; ++attempt) {
        layout.key = splitmix64(state);
        std::fill(layout.pairs.begin(), layout.pairs.end(), Displacement{});
        if (try_key(layout.key, assets, layout.pairs, layout.slot_of)) return layout;
    }
    throw Failure{"found no hash key that places every path"};
}

std::string hex64(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llXULL", static_cast<unsigned long long>(v));
    return buf;
}

std::string literal(std::string_view bytes, std::size_t indent) {
    std::string out;
    tavrel::tools::append_literal(out, bytes, indent);
    return out;
}

std::string generate(const std::vector<Asset>& assets, const Layout& layout, const std::string& function) {
    const auto split = function.rfind("::");
    const std::string ns = split == std::string::npos ? "" : function.substr(0, split);
    const std::string name = split == std::string::npos ? function : function.substr(split + 2);

    std::string out =
        "// Generated by tavrel_gen_assets; do not edit.\n"
        "#include <cstdint>\n#include <string_view>\n\n"
        "#include \"context/asset_table.h\"\n\n";
    out += ns.empty() ? "" : "namespace " + ns + " {\n";
    out += "tavrel::EmbeddedAssetTable " + name + "();\n";
    out += ns.empty() ? "\n" : "}\n\n";
    out += "namespace {\n\nusing namespace std::string_view_literals;\n\n";

    std::vector<std::size_t> stored(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) stored[layout.slot_of[i]] = i;

    for (std::size_t s = 0; s < stored.size(); ++s) {
        const Asset& a = assets[stored[s]];
        out += "// " + std::to_string(s) + ": ";
        tavrel::tools::append_comment_text(out, a.path);
        out += "\nconstexpr std::uint8_t data_" + std::to_string(s) + "[" + std::to_string(a.stored.size() + 1) +
               "] =\n" + literal(a.stored, 4) + ";\n";
    }
    if (!assets.empty()) {
        out += "\nconstexpr tavrel::AssetRecord records[] = {\n";
        for (std::size_t s = 0; s < stored.size(); ++s) {
            const Asset& a = assets[stored[s]];
            std::string path = literal(a.path, 0);
            path.pop_back();
            out += "    {" + path + "sv, {data_" + std::to_string(s) + ", " + std::to_string(a.stored.size()) + "}},\n";
        }
        out += "};\n\nconstexpr tavrel::DisplacementPair displacements[] = {\n";
        for (const Displacement& d : layout.pairs)
            out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
        out += "};\n";
    }
    bool any_csp = false;
    for (const Asset& a : assets) {
        if (!a.csp) continue;
        if (!any_csp) out += "\nconstexpr tavrel::CspEntry global_csp[] = {\n";
        any_csp = true;
        out += "    {tavrel::CspKind::script, \"" + *a.csp + "\"sv},\n";
    }
    if (any_csp) out += "};\n";
    out += "\n}  // namespace\n\n";
    out += "tavrel::EmbeddedAssetTable " + function + "() {\n";
    out += "    return tavrel::EmbeddedAssetTable(\n";
    out += "        tavrel::AssetMap{" + std::string(assets.empty() ? "{}, {}" : "displacements, records") + ", " +
           hex64(layout.key) + "},\n";
    out += "        " + std::string(any_csp ? "global_csp" : "tavrel::CspHashList{}") + ",\n";
    out += "        tavrel::PageCspMap{{}, {}, " + hex64(layout.key) + "});\n}\n";
    return out;
}

std::string depfile_path(const fs::path& p) {
    std::string out;
    for (const char c : p.generic_string()) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output, function, depfile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* target = arg == "--input" ? &input : arg == "--output" ? &output
                            : arg == "--function" ? &function : arg == "--depfile" ? &depfile : nullptr;
        if (!target || i + 1 >= argc) {
            std::fprintf(stderr, "usage: tavrel_gen_assets --input DIR --output FILE.cpp --function NS::NAME "
                                 "[--depfile FILE]\n");
            return 2;
        }
        *target = argv[++i];
    }
    if (input.empty() || output.empty() || function.empty()) {
        std::fprintf(stderr, "tavrel_gen_assets: --input, --output and --function are required\n");
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "tavrel_gen_assets: libsodium could not be initialised\n");
        return 1;
    }
    try {
        std::vector<fs::path> folders;
        std::vector<Asset> assets = collect(input, folders);
        compress_all(assets);
        const Layout layout = search(assets);
        std::string error;
        if (!tavrel::tools::write_if_changed(output, generate(assets, layout, function), error))
            throw Failure{error};
        if (!depfile.empty()) {
            // Folders are listed too: a file added to or removed from one changes its time.
            std::string deps = depfile_path(output) + ":";
            for (const auto& f : folders) deps += " \\\n  " + depfile_path(f);
            for (const auto& a : assets) deps += " \\\n  " + depfile_path(a.file);
            deps += "\n";
            if (!tavrel::tools::write_if_changed(depfile, deps, error)) throw Failure{error};
        }
    } catch (const Failure& f) {
        std::fprintf(stderr, "tavrel_gen_assets: %s\n", f.text.c_str());
        return 1;
    }
    return 0;
}
