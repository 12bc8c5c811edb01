#pragma once
// The process at the other end of a local connection. On Windows a local
// socket of the desktop framework is a named pipe, and its descriptor the
// pipe's handle.

#include <windows.h>

#include <cstdint>

#include "platform/result.h"

namespace tavrel::platform::win32 {

// The client's process for the server's end of a connected named pipe, the
// server's process for a client's end.
Result<DWORD> pipe_peer_process_id(std::intptr_t pipe);

}  // namespace tavrel::platform::win32
