// The asset protocol's answers, from a table made from tests/framework/assets.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "context/asset_table_embedded.h"
#include "framework/asset_protocol.h"

namespace tavrel {
// Declared inside namespace tavrel, so the tests in tavrel::test find it by ordinary lookup.
EmbeddedAssetTable framework_test_assets();
}

namespace tavrel::test {
namespace {

// Copies the bytes into a string, embedded zero bytes included, so bodies compare byte for byte.
std::string text_of(const AssetBytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Turns a page text into AssetBytes for with_policy_element, copying its characters as unsigned
// bytes.
AssetBytes bytes_of(const std::string& text) {
    AssetBytes out(text.size());
    out.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return out;
}

// One row of the table: name gives the test's name, and type is checked only when found is true.
struct Request {
    const char* name;
    const char* path;
    bool found;
    const char* type;
};

class Answers : public ::testing::TestWithParam<Request> {};

// A miss must come with an empty body; a hit must serve the table's own bytes unchanged and must
// carry a security policy exactly when its type is HTML.
TEST_P(Answers, FromTheTable) {
    const auto& request = GetParam();
    const auto table = framework_test_assets();
    const auto answer = answer_asset_request(table, request.path);
    EXPECT_EQ(answer.found, request.found);
    if (!request.found) {
        EXPECT_TRUE(answer.body.empty());
        return;
    }
    EXPECT_EQ(answer.content_type, request.type);
    EXPECT_EQ(text_of(answer.body), text_of(*table.get(request.path))) << "the file is served as it is";
    // rfind from position 0 only tries the start of the string, so this is a prefix test that also
    // accepts "text/html;charset=utf-8".
    const bool html = std::string(request.type).rfind("text/html", 0) == 0;
    EXPECT_EQ(answer.content_security_policy.empty(), !html);
}

// Lookup is exact: a path without its leading slash, in other letter case or with a query string
// misses, and "/" is not mapped to the page; the lambda names each instance after its row, as in
// Answers.Page.
INSTANTIATE_TEST_SUITE_P(
    Requests, Answers,
    ::testing::Values(Request{"Page", "/index.html", true, "text/html;charset=utf-8"},
                      Request{"Module", "/app.js", true, "text/javascript;charset=utf-8"},
                      Request{"StyleSheet", "/style.css", true, "text/css;charset=utf-8"},
                      Request{"ImageInAFolder", "/images/dot.png", true, "image/png"},
                      Request{"Missing", "/images/missing.png", false, ""},
                      Request{"Root", "/", false, ""},
                      Request{"WithoutLeadingSlash", "index.html", false, ""},
                      Request{"OtherCase", "/INDEX.HTML", false, ""},
                      Request{"WithQuery", "/index.html?x=1", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The type comes from the last extension in any letter case, so ".js.map" is JSON and ".SVG" is
// SVG; a dot-file, a dot in a folder name or an unknown extension gives octet-stream.
TEST(AssetProtocol, ContentTypesComeFromTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.mjs", "text/javascript;charset=utf-8"},  {"/x.js.map", "application/json"},
        {"/site.webmanifest", "application/manifest+json"}, {"/f.woff2", "font/woff2"},
        {"/i.SVG", "image/svg+xml"},                    {"/s.wav", "audio/wav"},
        {"/v.mp4", "video/mp4"},                        {"/d.pdf", "application/pdf"},
        {"/t.csv", "text/csv;charset=utf-8"},           {"/r.md", "text/markdown;charset=utf-8"},
        {"/code.ts", "text/plain;charset=utf-8"},       {"/noext", "application/octet-stream"},
        {"/.hidden", "application/octet-stream"},       {"/dir.html/file", "application/octet-stream"},
        {"/x.unknown", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// The policy is "script-src 'self'" followed by the page's hashes, in the table's order, each
// after one space.
TEST(AssetProtocol, PagePolicyAdmitsTheOriginsOwnScriptsAndTheTablesHashes) {
    const auto table = framework_test_assets();
    const auto hashes = table.csp_hashes("/index.html");
    // ASSERT stops the test here, so hashes[1] is never read from a shorter list.
    ASSERT_EQ(hashes.size(), 2u) << "two modules in the folder";
    const std::string expected =
        "script-src 'self' " + std::string(hashes[0].text) + " " + std::string(hashes[1].text);
    EXPECT_EQ(page_security_policy(table, "/index.html"), expected);
    EXPECT_EQ(answer_asset_request(table, "/index.html").content_security_policy, expected);
    EXPECT_EQ(page_security_policy(EmbeddedAssetTable{}, "/index.html"), "script-src 'self'")
        << "no hashes: only the origin's own script files run";
}

// The product's own interface loads its modules by address, without an
// integrity attribute: only the origin's own scripts let them run.
TEST(AssetProtocol, TheProductsEntryPageMayRunEveryModuleItNames) {
    // The product's real embedded table, not the test folder's.
    const auto table = embedded_asset_table();
    const auto page = answer_asset_request(table, "/index.html");
    ASSERT_TRUE(page.found);
    // The trailing space in the prefix requires at least one hash after 'self'.
    EXPECT_EQ(page.content_security_policy.rfind("script-src 'self' ", 0), 0u) << page.content_security_policy;
    const std::string html = text_of(page.body);
    // Only script tags whose type="module" comes before src are matched; the group captures the
    // address.
    static const std::regex module(R"re(<script[^>]*type="module"[^>]*src="([^"]+)")re");
    std::size_t modules = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), module); it != std::sregex_iterator(); ++it) {
        const std::string src = (*it)[1].str();
        SCOPED_TRACE(src);
        ++modules;
        // A leading slash means a path on the page's own origin, which 'self' admits.
        ASSERT_EQ(src.rfind('/', 0), 0u) << "served from the page's own origin";
        EXPECT_TRUE(answer_asset_request(table, src).found);
    }
    // Without this, a page with no matched module would pass with an empty loop.
    EXPECT_GE(modules, 1u) << html;
}

// The element goes right after an opening head tag in any case and with attributes, not after
// header; without a head it goes after html, else after a doctype and before its newline, else at
// the very start; quotes in the policy become &quot;.
TEST(AssetProtocol, PolicyElementGoesBeforeAnyScript) {
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src &quot;x&quot;\">";
    const std::pair<const char*, std::string> cases[] = {
        {"<!doctype html><html><head><script>1</script></head></html>",
         "<!doctype html><html><head>" + meta + "<script>1</script></head></html>"},
        {"<HTML><HEAD lang=\"en\"><title>t</title>", "<HTML><HEAD lang=\"en\">" + meta + "<title>t</title>"},
        {"<html><header></header>", "<html>" + meta + "<header></header>"},
        {"<!DOCTYPE html>\n<script>1</script>", "<!DOCTYPE html>" + meta + "\n<script>1</script>"},
        {"<script>1</script>", meta + "<script>1</script>"},
        {"", meta},
    };
    for (const auto& [page, expected] : cases)
        EXPECT_EQ(text_of(with_policy_element(bytes_of(page), "script-src \"x\"")), expected) << page;
}

}  // namespace
}  // namespace tavrel::test
