/*
 * Tests minisign public key and signature handling against keys and signatures that the minisign
 * tool itself makes through the shared release fixture. A key setting is the Base64 of a .pub
 * file, and a signature is the four-line .minisig text. Bad cases are built by editing lines of a
 * real signature, split with lines_of and put back with join_lines. Each refusal is checked by a
 * phrase in its error.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "framework/updater/minisign.h"
#include "release_fixture.h"

namespace tavrel {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits on '\n' without keeping it, and a final newline adds no empty line: "a\nb\n" gives two
// entries, "a" gives one and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    // Ends every line, the last one included, with '\n', so join_lines(lines_of(t)) gives t back
    // when t ends in a single newline.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class Minisign : public testing::Test {
protected:
    test::ReleaseWorld& world = test::ReleaseWorld::get();
    // Dereferences the parse result unchecked, so the fixture's key must parse.
    MinisignPublicKey key() const { return *parse_minisign_public_key_setting(world.key().setting()); }
};

TEST_F(Minisign, TheSettingGivesTheKeyIdMinisignPrints) {
    auto key = parse_minisign_public_key_setting(world.key().setting());
    ASSERT_TRUE(key) << key.error();
    const auto first_line = lines_of(world.key().public_text).at(0);
    // The tool writes the key id in the first line of the .pub file, which ties the parser's id
    // and its text form to minisign's.
    EXPECT_EQ(first_line, "untrusted comment: minisign public key " + minisign_key_id_text(key->key_id));
}

// Generated keys only sometimes have a leading zero in their id; these rows
// pin the form minisign prints for those.
TEST(MinisignKeyIdText, PrintedAsOneHexNumberWithoutLeadingZeros) {
    // The eight id bytes read as one little-endian number with the last byte highest. So 0x0F in
    // last place gives F667D8051628982 with no leading zero, and all-zero bytes give "0".
    const struct {
        std::array<std::uint8_t, 8> id;
        const char* text;
    } rows[] = {
        {{0x82, 0x89, 0x62, 0x51, 0x80, 0x7D, 0x66, 0xFD}, "FD667D8051628982"},
        {{0x82, 0x89, 0x62, 0x51, 0x80, 0x7D, 0x66, 0x0F}, "F667D8051628982"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const auto& row : rows) EXPECT_EQ(minisign_key_id_text(row.id), row.text);
}

TEST_F(Minisign, BothSignatureFormsOfTheToolVerify) {
    const std::string data = test::random_bytes(70'000);
    world.put("both-forms", data);
    // legacy false asks the tool for the prehashed form and true for the old one. The parser must
    // report which form it read and keep the trusted comment that the fixture's sign uses by
    // default.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto signature = world.sign("both-forms", world.key(), legacy);
        auto parsed = parse_minisign_signature(signature);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:installer");
        auto verified = verify_minisign(key(), signature, as_bytes(data));
        EXPECT_TRUE(verified) << verified.error();
    }
}

TEST_F(Minisign, RefusesWhatTheKeyDidNotSign) {
    const std::string data = test::random_bytes(5000);
    world.put("refusals", data);
    std::string tampered = data;
    // One flipped bit in the middle of the data.
    tampered[2500] ^= 1;
    const auto good = world.sign("refusals", world.key());
    const auto good_legacy = world.sign("refusals", world.key(), true);
    const auto foreign = world.sign("refusals", world.other_key());

    // Same key id as the configured key, other key bytes.
    auto same_id = key();
    // Only the key bytes are swapped, so the key id check passes and the signature check itself
    // must refuse.
    same_id.key = parse_minisign_public_key_setting(world.other_key().setting())->key;

    auto altered_comment = lines_of(good);
    // Index 2 is the trusted comment line, which the global signature covers, so any change to it
    // must be caught.
    altered_comment[2] = "trusted comment: timestamp:1 file:other";
    auto altered_legacy = lines_of(good_legacy);
    // The legacy form is held to the same rule: one appended character in its trusted comment must
    // be refused.
    altered_legacy[2] += "x";

    const struct {
        const char* name;
        MinisignPublicKey key;
        std::string signature;
        std::string bytes;
        std::string error;
    } rows[] = {
        {"tampered, prehashed", key(), good, tampered, "does not match the downloaded installer"},
        {"tampered, legacy", key(), good_legacy, tampered, "does not match the downloaded installer"},
        {"truncated", key(), good, data.substr(0, 4999), "does not match the downloaded installer"},
        {"signed by another key", key(), foreign, data,
         "signed with another key (key id " +
             minisign_key_id_text(parse_minisign_public_key_setting(world.other_key().setting())->key_id) +
             ", expected " + minisign_key_id_text(key().key_id) + ")"},
        {"same key id, other key", same_id, good, data, "does not match the downloaded installer"},
        {"trusted comment altered", key(), join_lines(altered_comment), data, "trusted comment"},
        {"trusted comment altered, legacy", key(), join_lines(altered_legacy), data, "trusted comment"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto verified = verify_minisign(row.key, row.signature, as_bytes(row.bytes));
        ASSERT_FALSE(verified);
        EXPECT_NE(verified.error().find(row.error), std::string::npos) << verified.error();
    }
}

TEST_F(Minisign, RefusesSignaturesOfTheWrongForm) {
    world.put("forms", "abc");
    const auto lines = lines_of(world.sign("forms", world.key()));
    auto unknown_algorithm = lines;
    unknown_algorithm[1][1] = 'X';  // "RU..." -> "RX...": another two-byte algorithm name
    auto short_line = lines;
    // A signature line cut to 40 Base64 characters is too short to hold the algorithm, the key id
    // and the signature.
    short_line[1] = short_line[1].substr(0, 40);
    auto no_trusted = lines;
    no_trusted[2] = "comment: x";
    auto bad_global = lines;
    // Index 3 is the global signature, and four characters cannot hold it.
    bad_global[3] = "AAAA";
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"three lines", join_lines({lines[0], lines[1], lines[2]})},
        {"unknown algorithm", join_lines(unknown_algorithm)},
        {"short signature line", join_lines(short_line)},
        {"no trusted comment", join_lines(no_trusted)},
        {"short global signature", join_lines(bad_global)},
        {"huge", std::string(10'000, 'A')},
    };
    // Each form error must mention the signature in its message; the huge row is one
    // 10,000-character line with no newline at all.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto verified = verify_minisign(key(), row.text, as_bytes("abc"));
        ASSERT_FALSE(verified);
        EXPECT_NE(verified.error().find("signature"), std::string::npos) << verified.error();
    }
    // Windows line ends change nothing.
    std::string crlf;
    // Each line, the last one included, gets \r\n, so a carriage return must be dropped from the
    // end of every line.
    for (const auto& l : lines) crlf += l + "\r\n";
    EXPECT_TRUE(verify_minisign(key(), crlf, as_bytes("abc")));
}

TEST_F(Minisign, RefusesPublicKeysOfTheWrongForm) {
    // Index 1 of the .pub file is the Base64 key line; index 0 is the untrusted comment.
    const auto key_line = lines_of(world.key().public_text).at(1);
    const struct {
        const char* name;
        std::string file;
    } rows[] = {
        {"no key line", "untrusted comment: minisign public key 0000\n"},
        {"two key lines", world.key().public_text + key_line + "\n"},
        {"short key", key_line.substr(0, 40) + "\n"},
        {"secret key file", test::read_file(world.key().secret_file)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A comment with no key line, a key line repeated after the file's own, a cut key line and
        // a secret key file must all be refused.
        EXPECT_FALSE(parse_minisign_public_key(row.file));
    }
    EXPECT_TRUE(parse_minisign_public_key(key_line));  // the bare key line is enough
    EXPECT_FALSE(parse_minisign_public_key_setting("not base64 at all!"));
    // The setting form needs valid Base64 with content; empty text is refused.
    EXPECT_FALSE(parse_minisign_public_key_setting(""));
}

}  // namespace
}  // namespace tavrel
