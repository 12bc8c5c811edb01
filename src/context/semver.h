#pragma once
// Semantic versions: major.minor.patch with an optional pre-release part
// after "-" and build metadata after "+".

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrel {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // empty: none
    std::string build;  // empty: none

    std::string text() const;
    static Result<SemVer> parse(std::string_view text);

    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence order: negative when `a` comes before `b`, 0 when equal, positive
// after. A pre-release comes before its release; build metadata is ignored.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tavrel
