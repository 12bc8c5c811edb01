#pragma once
// The release feed: a small JSON document that names the latest release and,
// per platform, its installer and the installer's minisign signature.
//
//   {
//     "version": "1.2.3",
//     "notes": "What changed",                       (optional, string or null)
//     "platforms": {
//       "linux-x86_64":   {"url": "https://…", "signature": "<text of the .minisig file>"},
//       "windows-x86_64": {"url": "https://…", "signature": "…"}
//     }
//   }
//
// Keys the updater does not know are left alone, so a publisher can add some.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrel {

struct ReleaseFeedEntry {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// The platform name this program looks for under "platforms".
std::string_view release_platform_name();

// Reads the feed and picks the entry of `platform`. Checks the form only;
// whether the version is a usable, newer one is the updater's question.
Result<ReleaseFeedEntry> parse_release_feed(std::string_view text, std::string_view platform);

}  // namespace tavrel
