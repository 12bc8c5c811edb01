/*
 * Sorts a health answer by its text alone. A status that is not 2xx means Other. Otherwise the
 * body is searched for a "service" key whose value is "tavrel", then for "uptimeSec". The mark is
 * tested first, so a body holding both counts as the terminal model server.
 */
#include "identity/port_owner.h"

#include "identity/white_space.h"

namespace tavrel {
namespace {

bool status_is_2xx(std::string_view status_line) {
    std::size_t pos = skip_white_space(status_line, 0);
    // Past the first word.
    while (pos < status_line.size() && white_space_length_at(status_line, pos) == 0) ++pos;
    pos = skip_white_space(status_line, pos);
    return pos < status_line.size() && status_line[pos] == '2';
}

bool carries_terminal_mark(std::string_view body) {
    constexpr std::string_view key = "\"service\"";
    constexpr std::string_view value = "\"tavrel\"";
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = body.find(key, from);
        if (at == std::string_view::npos) return false;
        from = at + key.size();
        std::size_t pos = skip_white_space(body, from);
        // A key not followed by a colon is passed over, and the search resumes just after it.
        if (pos >= body.size() || body[pos] != ':') continue;
        pos = skip_white_space(body, pos + 1);
        if (body.substr(pos).starts_with(value)) return true;
    }
}

}  // namespace

PortOwner identify_port_owner(std::string_view status_line, std::string_view body) {
    if (!status_is_2xx(status_line)) return PortOwner::Other;
    if (carries_terminal_mark(body)) return PortOwner::TerminalModelServer;
    if (body.find("\"uptimeSec\"") != std::string_view::npos) return PortOwner::AppHost;
    return PortOwner::Other;
}

}  // namespace tavrel
