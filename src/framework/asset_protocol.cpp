/*
 * Answers requests on the application's scheme from the embedded table. The MIME type is picked by
 * extension, and HTML pages get a policy that admits same-origin scripts plus the table's listed
 * inline-script hashes. For engines that cannot send headers, the policy is spliced into the page
 * as a meta element, placed by a case-folded search for the first head, html or doctype tag.
 */
#include "framework/asset_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tavrel {
namespace {

// Compared whole against the lower-cased extension, dot included; the array's size must match the
// entry count.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes{{
    {".html", "text/html;charset=utf-8"},
    {".htm", "text/html;charset=utf-8"},
    {".js", "text/javascript;charset=utf-8"},
    {".mjs", "text/javascript;charset=utf-8"},
    {".css", "text/css;charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".csv", "text/csv;charset=utf-8"},
    {".md", "text/markdown;charset=utf-8"},
    {".txt", "text/plain;charset=utf-8"},
    // TypeScript sources are served as text: never run as scripts.
    {".ts", "text/plain;charset=utf-8"},
    {".wasm", "application/wasm"},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// A prefix test, so "text/html;charset=utf-8" counts.
bool is_html(std::string_view type) { return type.rfind("text/html", 0) == 0; }

// Position just after the '>' of the first tag named `name` (case-insensitive),
// or npos.
std::size_t after_tag(std::string_view text, std::string_view name) {
    // Lower-casing byte by byte keeps the length, so positions found here index the original text
    // too.
    const std::string folded = lower(text);
    std::size_t at = 0;
    while ((at = folded.find(name, at)) != std::string::npos) {
        const std::size_t end = at + name.size();
        // The name must be followed by '>' or white space, so searching for "<head" skips
        // "<header"; a name at the very end of the text is passed over.
        if (end < folded.size() && (folded[end] == '>' || std::isspace(static_cast<unsigned char>(folded[end])))) {
            const std::size_t close = folded.find('>', end);
            // An unclosed tag gives npos, and the caller falls back to the next tag.
            return close == std::string::npos ? std::string::npos : close + 1;
        }
        at = end;
    }
    return std::string::npos;
}

// Keeps the policy from closing the quoted content attribute.
std::string escape_attribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string content_type_for(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // "README" (no dot) and ".htaccess" (dot first) both fall back to octet-stream; "a.b/c" looks
    // only at "c".
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    // Makes the match case-insensitive: "INDEX.HTML" gives ".html".
    const std::string extension = lower(name.substr(dot));
    for (const auto& [known, type] : kTypes)
        if (extension == known) return std::string(type);
    return "application/octet-stream";
}

std::string page_security_policy(const EmbeddedAssetTable& table, std::string_view page) {
    // The interface's own modules come from the table on the page's origin and
    // carry no integrity attribute; a listed hash admits an inline script.
    std::string policy = "script-src 'self'";
    for (const auto& entry : table.csp_hashes(page)) {
        // Only script hashes go into script-src; other kinds are skipped.
        if (entry.kind != CspKind::script) continue;
        policy += ' ';
        policy += entry.text;
    }
    return policy;
}

AssetBytes with_policy_element(const AssetBytes& page, std::string_view policy) {
    const std::string_view text(reinterpret_cast<const char*>(page.data()), page.size());
    // Before the first element that can hold or start a script: after <head>,
    // else after <html>, else after the doctype, else at the very start.
    std::size_t at = after_tag(text, "<head");
    if (at == std::string::npos) at = after_tag(text, "<html");
    if (at == std::string::npos) at = after_tag(text, "<!doctype");
    if (at == std::string::npos) at = 0;
    const std::string element =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(policy) + "\">";
    AssetBytes out(page.size() + element.size());
    // Text before the insertion point, then the element, then the rest; with no tag found the
    // element leads the page.
    out.append(page.data(), at);
    out.append(reinterpret_cast<const std::uint8_t*>(element.data()), element.size());
    out.append(page.data() + at, page.size() - at);
    return out;
}

AssetAnswer answer_asset_request(const EmbeddedAssetTable& table, std::string_view path) {
    AssetAnswer answer;
    auto bytes = table.get(path);
    // A missing path leaves found false and every other field empty.
    if (!bytes) return answer;
    answer.found = true;
    answer.content_type = content_type_for(path);
    // The policy is kept apart from the body, which is served unchanged here.
    if (is_html(answer.content_type)) answer.content_security_policy = page_security_policy(table, path);
    answer.body = std::move(*bytes);
    return answer;
}

}  // namespace tavrel
