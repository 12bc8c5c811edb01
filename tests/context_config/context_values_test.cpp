// The compiled-in application context against the values the running program
// relies on, and against the configuration files it was generated from.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "context/app_context.h"
#include "context/asset_table_embedded.h"

namespace tavrel {
namespace {

// Reads a file relative to the source root given at build time, as raw bytes. A file that cannot
// be opened gives an empty string.
std::string read_file(const std::string& relative) {
    std::ifstream in(std::string(TAVREL_TEST_SOURCE_ROOT) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Standard base64 decoding. Each character adds 6 bits and each full 8 bits gives a byte, so four
// characters give 24 bits and three bytes. Decoding stops at the first '='. Any other character
// outside the alphabet, a line feed included, makes the result "<invalid>".
std::string base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto at = alphabet.find(c);
        if (at == std::string::npos) return "<invalid>";
        // Older bits shift out of the top of buffer and the mask keeps a single byte, so only the
        // bits still pending matter.
        buffer = (buffer << 6) | unsigned(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((buffer >> bits) & 0xff));
        }
    }
    return out;
}

// Keys come in the object's own iteration order, which the key-order checks compare against.
std::vector<std::string> keys_in_order(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

class ContextValues : public ::testing::Test {
protected:
    // The context is built once for the whole suite from the embedded asset table and freed after
    // its last test.
    static void SetUpTestSuite() { context_ = new AppContext(build_app_context(embedded_asset_table())); }
    static void TearDownTestSuite() { delete context_; }
    static AppContext* context_;
};
AppContext* ContextValues::context_ = nullptr;

TEST_F(ContextValues, TextValues) {
    const AppContext& c = *context_;
    // The "updater key order" row compares the first 14 characters of this dump, {"endpoints":[,
    // so endpoints must come first and hold an array.
    const std::string updater = c.config.plugins.count("updater") ? c.config.plugins.at("updater").dump() : "";
    const struct {
        const char* name;
        std::string actual;
        std::string expected;
    } rows[] = {
        {"product name", c.config.product_name, "Tavrel"},
        {"identifier", c.config.identifier, "ai.tavrel.desktop"},
        {"version text", c.package.version.text(), "0.2.19"},
        {"package name", c.package.name, "Tavrel"},
        {"package file name", c.package.package_name, "tavrel-desktop"},
        {"authors", c.package.authors, ""},
        {"frontend folder", c.config.frontend_dist.generic_string(), "../../host/dist"},
        {"first bundle icon", c.config.bundle_icons.at(0), "icons/icon.png"},
        {"second bundle icon", c.config.bundle_icons.at(1), "icons/icon.ico"},
        {"install mode", c.config.plugins.at("updater").at("windows").dump(), R"({"installMode":"passive"})"},
        {"updater key order", updater.substr(0, 14), R"({"endpoints":[)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.actual, row.expected);
    }
}

TEST_F(ContextValues, VersionParts) {
    const SemVer& v = context_->package.version;
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 19u);
    EXPECT_TRUE(v.pre.empty());
    EXPECT_TRUE(v.build.empty());
}

TEST_F(ContextValues, DescriptionIsOneLineOf48BytesWithAnEmDash) {
    const std::string& d = context_->package.description;
    // 48 counts bytes, including the three bytes of the em dash, not characters.
    EXPECT_EQ(d.size(), 48u);
    EXPECT_NE(d.find("\xE2\x80\x94"), std::string::npos);
    EXPECT_EQ(d.find('\n'), std::string::npos);
}

TEST_F(ContextValues, PluginSettingsHoldExactlyTheUpdaterKeys) {
    const auto& plugins = context_->config.plugins;
    // Exactly one plugin, the updater, with the keys endpoints, pubkey and windows in that
    // iteration order and no others.
    ASSERT_EQ(plugins.size(), 1u);
    ASSERT_EQ(plugins.begin()->first, "updater");
    const auto& updater = plugins.begin()->second;
    EXPECT_EQ(keys_in_order(updater), (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    EXPECT_EQ(keys_in_order(updater.at("windows")), (std::vector<std::string>{"installMode"}));

    const auto& endpoints = updater.at("endpoints");
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string feed = endpoints.at(0).get<std::string>();
    // rfind with position 0 can match only at the start, so this is a prefix test; the key-file
    // checks below use the same idiom.
    EXPECT_EQ(feed.rfind("https://", 0), 0u) << feed;
    const std::string tail = "/Tavrel/releases/latest/download/latest.json";
    // Guards the substr below, which would throw if the feed were shorter than the tail.
    ASSERT_GT(feed.size(), tail.size());
    EXPECT_EQ(feed.substr(feed.size() - tail.size()), tail);
}

TEST_F(ContextValues, PublicKeyIsTheCommittedMinisignKey) {
    const std::string pubkey = context_->config.plugins.at("updater").at("pubkey").get<std::string>();
    // 152 base64 characters decode to at most 114 bytes. The decoded text must equal the committed
    // key file byte for byte.
    EXPECT_EQ(pubkey.size(), 152u);
    const std::string file = base64_decode(pubkey);
    EXPECT_EQ(file, read_file("config/minisign.pub"));
    // A comment line naming the key id, then the key line.
    const auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u);
    EXPECT_EQ(file.substr(newline + 1).rfind("RW", 0), 0u);
}

TEST_F(ContextValues, ConfigurationFileAndContextAgree) {
    // parse throws on malformed JSON and so fails the test. The file keeps the updater settings at
    // its top level, while the context keeps them under plugins.
    const auto config = nlohmann::json::parse(read_file("config/app.json"));
    EXPECT_EQ(config.at("identifier"), context_->config.identifier);
    EXPECT_EQ(config.at("version"), context_->package.version.text());
    EXPECT_EQ(config.at("updater").at("pubkey"), context_->config.plugins.at("updater").at("pubkey"));
    EXPECT_EQ(config.at("updater").at("endpoints"), context_->config.plugins.at("updater").at("endpoints"));
}

TEST_F(ContextValues, DefaultWindowIconIs32SquareRgbaAndTheRestIsAbsent) {
    ASSERT_TRUE(context_->default_window_icon.has_value());
    const RgbaImage& icon = *context_->default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // Four bytes per pixel: 32 × 32 × 4 = 4096.
    EXPECT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    EXPECT_FALSE(context_->tray_icon.has_value());
    EXPECT_FALSE(context_->plugin_global_scripts.has_value());
}

}  // namespace
}  // namespace tavrel
