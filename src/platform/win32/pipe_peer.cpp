/*
 * Finds the process id at the other end of a named pipe handle, asking for the client or the
 * server process depending on which end the handle is.
 */
#include "platform/win32/pipe_peer.h"

#include "platform/os_error.h"

namespace tavrel::platform::win32 {

Result<DWORD> pipe_peer_process_id(std::intptr_t pipe) {
    const HANDLE handle = reinterpret_cast<HANDLE>(pipe);
    DWORD flags = 0;
    if (!GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr)) return make_error(last_os_error_text());
    ULONG pid = 0;
    // PIPE_SERVER_END in the flags marks this handle as the server end, so the peer is the client;
    // otherwise the peer is the server.
    const BOOL named = (flags & PIPE_SERVER_END) != 0 ? GetNamedPipeClientProcessId(handle, &pid)
                                                      : GetNamedPipeServerProcessId(handle, &pid);
    if (!named) return make_error(last_os_error_text());
    // A pipe whose peer has not connected names no process.
    if (pid == 0) return make_error(os_error_text(ERROR_PIPE_NOT_CONNECTED));
    return static_cast<DWORD>(pid);
}

}  // namespace tavrel::platform::win32
