#include "platform/std_stream.h"

#include <windows.h>

#include <algorithm>
#include <optional>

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

namespace {

// What the reading side of a pipe leaves room for, from the pipe's local
// information: the only way to ask without writing.
struct PipeLocalInformation {
    ULONG NamedPipeType, NamedPipeConfiguration, MaximumInstances, CurrentInstances, InboundQuota, ReadDataAvailable,
        OutboundQuota, WriteQuotaAvailable, NamedPipeState, NamedPipeEnd;
};
struct IoStatus {
    union {
        LONG Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using QueryFn = LONG(WINAPI*)(HANDLE, IoStatus*, PVOID, ULONG, int);
constexpr int kFilePipeLocalInformation = 24;

std::optional<std::size_t> pipe_room(HANDLE pipe) {
    static auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (query == nullptr) return std::nullopt;
    PipeLocalInformation info{};
    IoStatus status{};
    if (query(pipe, &status, &info, sizeof info, kFilePipeLocalInformation) < 0) return std::nullopt;
    return info.WriteQuotaAvailable;
}

}  // namespace

bool write_std_stream_now(StdStream stream, std::string_view bytes) {
    HANDLE handle = GetStdHandle(stream == StdStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    // A pipe takes a piece only when its reader has left room for all of it;
    // files and consoles never make a writer wait on a reader.
    const bool pipe = GetFileType(handle) == FILE_TYPE_PIPE;
    constexpr std::size_t kPiece = 4096;
    while (!bytes.empty()) {
        const std::size_t piece = std::min(bytes.size(), kPiece);
        if (pipe) {
            const auto room = pipe_room(handle);
            if (!room || *room < piece) return false;
        }
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(piece), &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// A missing standard handle stays missing: handles are not reused the way
// POSIX descriptor numbers are, so writes to it simply fail.
void attach_missing_std_streams() {}

}  // namespace tavrel::platform
