/*
 * Parses semantic version text into SemVer and orders versions by precedence. parse splits off
 * build metadata at the first "+", then the pre-release part at the first "-" of what remains, and
 * checks each with check_identifiers. It splits the rest at its first two dots into three numbers
 * through parse_number. compare_precedence walks the pre-release parts identifier by identifier
 * with compare_identifier.
 */
#include "context/semver.h"

#include <charconv>

namespace tavrel {
namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // An empty string is not a number, so empty parts and identifiers fail this test.
    return !s.empty();
}

// Rejects, in this order: empty or non-digit text, a leading zero ("007" fails, "0" passes), and a
// value past 2^64-1, which from_chars reports as out of range.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view name) {
    if (!all_digits(part)) return make_error("the " + std::string(name) + " version is not a number");
    if (part.size() > 1 && part[0] == '0')
        return make_error("the " + std::string(name) + " version has a leading zero");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size())
        return make_error("the " + std::string(name) + " version is too large");
    return value;
}

// Dot-separated identifiers; pre-release numbers must not have leading zeros.
Result<void> check_identifiers(std::string_view text, std::string_view name, bool numeric_rule) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Catches "a..b", a trailing "a." and the empty part after "1.0.0-".
        if (id.empty()) return make_error("the " + std::string(name) + " has an empty identifier");
        for (char c : id)
            if (!is_identifier_char(c))
                return make_error("the " + std::string(name) + " holds an invalid character");
        // Only pre-release identifiers get this rule; build metadata such as "001" passes.
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
            return make_error("the " + std::string(name) + " has a number with a leading zero");
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

int compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a), b_num = all_digits(b);
    if (a_num && b_num) {
        // Without leading zeros the longer number is the larger one.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b);
    }
    // A numeric identifier comes before an alphanumeric one, so "1" sorts before "alpha".
    if (a_num != b_num) return a_num ? -1 : 1;
    return a.compare(b);
}

}  // namespace

int compare_precedence(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // When either side has no pre-release part, two without one tie, and the one without is the
    // release and comes after, so 1.0.0 follows 1.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    std::string_view left = a.pre, right = b.pre;
    while (true) {
        const auto l_dot = left.find('.'), r_dot = right.find('.');
        const int c = compare_identifier(left.substr(0, l_dot), right.substr(0, r_dot));
        // compare_identifier may return any negative or positive value; it is reduced to -1 or 1
        // here.
        if (c != 0) return c < 0 ? -1 : 1;
        // When all identifiers so far are equal and one list has run out, the shorter list comes
        // first, so "alpha" sorts before "alpha.1".
        if (l_dot == std::string_view::npos || r_dot == std::string_view::npos) {
            if (l_dot == r_dot) return 0;
            return l_dot == std::string_view::npos ? -1 : 1;
        }
        left = left.substr(l_dot + 1);
        right = right.substr(r_dot + 1);
    }
}

std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer version;
    std::string_view core = text;
    // Because "+" is searched first, "1.0.0+x-y" gets build "x-y" and no pre-release part, while
    // in "1.0.0-a-b" the pre-release part is "a-b".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (auto checked = check_identifiers(version.build, "build metadata", false); !checked)
            return make_error(checked.error());
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (auto checked = check_identifiers(version.pre, "pre-release part", true); !checked)
            return make_error(checked.error());
    }
    const auto first = core.find('.');
    const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return make_error("a version needs major, minor and patch numbers");
    auto major = parse_number(core.substr(0, first), "major");
    if (!major) return make_error(major.error());
    auto minor = parse_number(core.substr(first + 1, second - first - 1), "minor");
    if (!minor) return make_error(minor.error());
    auto patch = parse_number(core.substr(second + 1), "patch");
    if (!patch) return make_error(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

}  // namespace tavrel
