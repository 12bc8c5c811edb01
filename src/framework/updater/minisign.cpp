/*
 * Reads minisign public keys and .minisig files into fixed arrays and checks a file's bytes with
 * libsodium's Ed25519. A key line decodes to 42 bytes (2 algorithm, 8 key id, 32 key), and a
 * signature line to 74 bytes (2 algorithm, 8 key id, 64 signature). verify_minisign parses the
 * signature, matches its key id, checks the bytes (or their BLAKE2b digest for "ED"), then checks
 * the global signature over the signature and trusted comment. Each parser starts libsodium
 * through sodium_ready first.
 */
#include "framework/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrel {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// No key file or signature file comes near this; anything longer is not one.
constexpr std::size_t kMaxFileText = 4096;

// call_once makes the start thread-safe; a failed start is remembered and never retried.
bool sodium_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Every 4 characters decode to at most 3 bytes, plus room for a partial group; 56 characters
    // give a 45-byte buffer.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, decoding stops at the first non-Base64 character, so the end
    // check rejects trailing text such as a space.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

// Lines without their line feed and a carriage return before it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\nb\n" gives two lines and no empty third one, and "a\n\nb" keeps the empty middle line.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    // Minisign stores the id little-endian and prints it as one number,
    // without leading zeros, so a key file's comment and our texts agree.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read from last to first, turning the little-endian id into one big-endian
    // number; an id whose first byte is 1 and the rest 0 prints "1", and an all-zero id prints
    // "0".
    for (std::size_t i = key_id.size(); i-- > 0;) {
        out += digits[key_id[i] >> 4];
        out += digits[key_id[i] & 15];
    }
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    if (!sodium_ready()) return make_error("the signature library could not be started");
    if (file_text.size() > kMaxFileText) return make_error("the update public key is too long to be a minisign key");
    std::optional<std::string_view> key_line;
    // Blank lines and untrusted comments are skipped; exactly one other line must remain.
    for (const auto line : split_lines(file_text)) {
        if (line.empty() || line.starts_with(kUntrusted)) continue;
        if (key_line) return make_error("the update public key holds more than one key line");
        key_line = line;
    }
    if (!key_line) return make_error("the update public key holds no key line");
    const auto raw = decode_base64(*key_line);
    // 42 bytes: the "Ed" algorithm tag, the 8-byte key id and the 32-byte key.
    if (!raw || raw->size() != 42) return make_error("the update public key is not a minisign public key");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return make_error("the update public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignPublicKey> parse_minisign_public_key_setting(std::string_view setting) {
    if (!sodium_ready()) return make_error("the signature library could not be started");
    if (setting.size() > kMaxFileText) return make_error("the update public key is too long to be a minisign key");
    // The setting is decoded twice: once to get the file text, then its key line inside.
    const auto file = decode_base64(setting);
    if (!file) return make_error("the update public key is not valid Base64");
    return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    if (!sodium_ready()) return make_error("the signature library could not be started");
    if (file_text.size() > kMaxFileText) return make_error("the update's signature is too long to be a minisign signature");
    auto lines = split_lines(file_text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return make_error("the update's signature is not a minisign signature");
    const auto sig = decode_base64(lines[1]);
    // 74 bytes: the 2-byte algorithm tag, the 8-byte key id and the 64-byte signature.
    if (!sig || sig->size() != 74) return make_error("the update's signature line is not a minisign signature");
    MinisignSignature out;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        out.prehashed = false;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        out.prehashed = true;
    } else {
        return make_error("the update's signature uses an unknown algorithm");
    }
    std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
    std::copy_n(sig->begin() + 10, 64, out.signature.begin());
    // Kept byte for byte after the prefix, since the global signature covers exactly these bytes.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return make_error("the update's signature has no valid global signature");
    std::copy_n(global->begin(), 64, out.global_signature.begin());
    return out;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                             std::span<const std::uint8_t> bytes) {
    auto sig = parse_minisign_signature(signature_text);
    if (!sig) return make_error(sig.error());
    // The key ids are compared before any cryptography, so a wrong key gets its own error.
    if (sig->key_id != key.key_id)
        return make_error("the update was signed with another key (key id " + minisign_key_id_text(sig->key_id) +
                          ", expected " + minisign_key_id_text(key.key_id) + ")");

    int checked = -1;
    if (sig->prehashed) {
        // A 64-byte unkeyed BLAKE2b digest of the whole file, which is what an "ED" signature
        // signs.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(sig->signature.data(), bytes.data(), bytes.size(), key.key.data());
    }
    if (checked != 0) return make_error("the update's signature does not match the downloaded installer");

    // The global signature binds the trusted comment to this signature.
    std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0)
        return make_error("the trusted comment of the update's signature has been altered");
    return {};
}

}  // namespace tavrel
