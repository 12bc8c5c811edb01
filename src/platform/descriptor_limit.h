#pragma once
// How many descriptors (sockets, files, pipes) the process may hold at once.
// On POSIX systems the soft limit is often far below the hard one (1,024
// against 524,288 on a usual desktop), kept low for programs that still use
// select(); nothing in this program does.

#include <cstddef>

namespace tavrel::platform {

// Raises the process's soft limit towards `wanted` as far as the hard limit
// allows (never lowers it) and gives the limit then in force. Windows has no
// such limit on sockets: there it gives `wanted`.
std::size_t raise_descriptor_limit(std::size_t wanted) noexcept;

}  // namespace tavrel::platform
