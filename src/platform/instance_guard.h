#pragma once
// The pieces of the single-instance guard that the system must check: a
// folder only this user can use, a lock that lives exactly as long as the
// copy holding it, and the user at the other end of a local socket.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace tavrel::platform {

// Makes `folder` (mode 0700, parents as needed) unless it exists, then
// checks without following links that it is a folder of this user's that no
// other user can use. The error names what is wrong.
Result<void> prepare_private_folder(const std::filesystem::path& folder);
// The same check of an existing folder, which is never made here.
Result<void> check_own_private_folder(const std::filesystem::path& folder);

// Takes the advisory lock of `path` (made mode 0600 when missing) without
// waiting. Nothing: another living copy holds it. The lock is held until the
// descriptor is closed or the process ends, however it ends.
Result<std::optional<int>> try_take_instance_lock(const std::filesystem::path& path);
void release_instance_lock(int lock);

// Succeeds when the process at the other end of the connected local socket
// runs as this user. `socket` is the socket's descriptor as the desktop
// framework gives it: on Windows the handle of a named pipe.
Result<void> check_socket_peer_is_own_user(std::intptr_t socket);

// Lets the process at the other end of the connected local socket take the
// foreground, so that the running copy can bring its window to the front
// when a second copy hands over to it. Nothing to do on POSIX, where no
// such permission exists.
Result<void> allow_socket_peer_foreground(std::intptr_t socket);

// The longest path a local socket can be bound to.
std::size_t local_socket_path_limit();

}  // namespace tavrel::platform
