#pragma once
// The application's asset protocol: answers a request on the application's
// own URL scheme from the embedded asset table.

#include <string>
#include <string_view>

#include "context/asset_table.h"

namespace tavrel {

struct AssetAnswer {
    bool found = false;  // false: the table has no such file (not found)
    std::string content_type;
    // For an HTML page only: the policy its scripts run under.
    std::string content_security_policy;
    AssetBytes body;
};

// `path` is the request's decoded URL path, compared exactly with the table.
AssetAnswer answer_asset_request(const EmbeddedAssetTable& table, std::string_view path);

// The MIME type served for a file name, chosen by its extension.
std::string content_type_for(std::string_view path);

// The Content-Security-Policy of an HTML page: its scripts are those served
// from the page's own origin and the inline ones whose hashes the table lists.
std::string page_security_policy(const EmbeddedAssetTable& table, std::string_view page);

// The page with `policy` as a meta element at the start of its head, where it
// covers every script of the document: for a web engine that cannot send
// response headers with its own scheme's answers.
AssetBytes with_policy_element(const AssetBytes& page, std::string_view policy);

}  // namespace tavrel
