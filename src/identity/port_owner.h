#pragma once
// Who answers /api/health on a port, told from the answer's text alone.

#include <string_view>

namespace tavrel {

enum class PortOwner {
    AppHost,              // a 2xx answer carrying "uptimeSec"
    TerminalModelServer,  // a 2xx answer carrying "service": "tavrel"
    Other,
};

// A pure function of the two texts; never fails. Plain text searches, not
// JSON parsing: a key at any depth, or the same text inside a string, counts.
PortOwner identify_port_owner(std::string_view status_line, std::string_view body);

}  // namespace tavrel
