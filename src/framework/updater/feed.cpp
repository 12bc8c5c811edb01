/*
 * Reads the release feed's JSON without exceptions and picks the entry of one platform. Each field
 * is checked for type, presence and length in turn, and the first failure returns a Result error
 * that names it. A null or absent "notes" leaves notes empty, and unknown keys are ignored.
 */
#include "framework/updater/feed.h"

#include <nlohmann/json.hpp>

namespace tavrel {
namespace {

// A version becomes part of names and texts; no real one is longer.
constexpr std::size_t kMaxVersionText = 128;
// A cap on the installer URL's length; the URL's scheme is not checked in this file.
constexpr std::size_t kMaxUrlText = 4096;

}  // namespace

// The name comes from the TAVREL_RELEASE_PLATFORM macro.
std::string_view release_platform_name() { return TAVREL_RELEASE_PLATFORM; }

Result<ReleaseFeedEntry> parse_release_feed(std::string_view text, std::string_view platform) {
    // Without exceptions, bad JSON gives a discarded value instead of a throw.
    const auto feed = nlohmann::json::parse(text, nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) return make_error("the release feed is not a JSON object");

    ReleaseFeedEntry entry;
    const auto version = feed.find("version");
    if (version == feed.end() || !version->is_string()) return make_error("the release feed names no version");
    entry.version = version->get<std::string>();
    // Only the length is checked; the version's form is left to the caller.
    if (entry.version.empty() || entry.version.size() > kMaxVersionText)
        return make_error("the release feed's version is empty or too long");

    // A null "notes" counts as absent, not as an error.
    if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
        if (!notes->is_string()) return make_error("the release feed's notes are not text");
        entry.notes = notes->get<std::string>();
    }

    const auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object())
        return make_error("the release feed lists no platforms");
    // The platform key must match exactly, case included.
    const auto mine = platforms->find(std::string(platform));
    if (mine == platforms->end())
        return make_error("the release feed has no installer for this platform (" + std::string(platform) + ")");
    if (!mine->is_object()) return make_error("the release feed's entry for " + std::string(platform) + " is not an object");
    const auto url = mine->find("url");
    const auto signature = mine->find("signature");
    if (url == mine->end() || !url->is_string() || url->get<std::string>().empty() ||
        url->get<std::string>().size() > kMaxUrlText)
        return make_error("the release feed names no installer URL for " + std::string(platform));
    if (signature == mine->end() || !signature->is_string() || signature->get<std::string>().empty())
        return make_error("the release feed names no installer signature for " + std::string(platform));
    entry.url = url->get<std::string>();
    entry.signature = signature->get<std::string>();
    return entry;
}

}  // namespace tavrel
