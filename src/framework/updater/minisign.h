#pragma once
// Minisign signatures: the public key as the updater settings hold it, the
// signature file's text, and the check of a whole file against both.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrel {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `setting` is the Base64 of a minisign public-key file: an optional
// "untrusted comment:" line and the key line.
Result<MinisignPublicKey> parse_minisign_public_key_setting(std::string_view setting);
// The public-key file's text itself.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a .minisig file: untrusted comment, signature line, trusted
// comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Succeeds only when the signature was made by `key` over exactly `bytes`
// and its trusted comment is the one the key signed.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                             std::span<const std::uint8_t> bytes);

// The key id as minisign prints it (16 upper-case hex digits).
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace tavrel
