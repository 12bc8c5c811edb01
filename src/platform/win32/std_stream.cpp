#include "platform/std_stream.h"

#include <windows.h>

namespace tavrel::platform {

bool write_std_stream(StdStream stream, std::string_view bytes) {
    // A GUI-subsystem program usually has no standard handles at all.
    HANDLE handle = GetStdHandle(stream == StdStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// A missing standard handle stays missing: handles are not reused the way
// POSIX descriptor numbers are, so writes to it simply fail.
void attach_missing_std_streams() {}

}  // namespace tavrel::platform
