#include "platform/file.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The byte whose lock marks a file as in use.
OVERLAPPED in_use_byte() {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x7fffffff;
    return at;
}

bool write_bytes(HANDLE h, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        if (!WriteFile(h, data, chunk, &written, nullptr)) return false;
        data += written;
        size -= written;
    }
    return true;
}

bool owned_by_this_user(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            same = owner != nullptr && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return same;
}

}  // namespace

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // Append-only access: every write lands at the end, also when another
    // process appends to the same file.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), mark_(std::exchange(other.mark_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(as_handle(handle_));
        if (mark_ != -1) CloseHandle(as_handle(mark_));
        handle_ = std::exchange(other.handle_, -1);
        mark_ = std::exchange(other.mark_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    if (mark_ != -1) CloseHandle(as_handle(mark_));
}

bool AppendFile::mark_in_use() noexcept {
    if (mark_ != -1) return true;
    // The append-only handle cannot hold a lock; a second one, opened on the
    // same file, holds a shared lock on a byte far past any content, so
    // readers and writers of the file never meet it.
    HANDLE mark = ReOpenFile(as_handle(handle_), GENERIC_READ, kShareAll, 0);
    if (mark == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at = in_use_byte();
    if (!LockFileEx(mark, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(mark);
        return false;
    }
    mark_ = reinterpret_cast<std::intptr_t>(mark);
    return true;
}

bool AppendFile::write_all(std::span<const std::string_view> parts) noexcept {
    // One write keeps the entry whole beside other writers; an entry too
    // large for the buffer goes out part by part.
    char buffer[8192];
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    if (total <= sizeof buffer) {
        std::size_t at = 0;
        for (auto part : parts) {
            std::memcpy(buffer + at, part.data(), part.size());
            at += part.size();
        }
        return write_bytes(as_handle(handle_), buffer, total);
    }
    for (auto part : parts)
        if (!write_bytes(as_handle(handle_), part.data(), part.size())) return false;
    return true;
}

bool write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = write_bytes(h, bytes.data(), bytes.size());
    if (!CloseHandle(h)) ok = false;
    // Only a whole file is left behind.
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes) {
    // Not truncated at open: what is there is looked at first. A link as
    // the last name is opened as itself, never followed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
    auto fail = [h](std::string text) -> Result<void> {
        CloseHandle(h);
        return make_error(std::move(text));
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return fail("it is not a regular file");
    if (!owned_by_this_user(h)) return fail("it belongs to another user");
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return fail(last_os_error_text());
    if (!write_bytes(h, bytes.data(), bytes.size())) return fail(last_os_error_text());
    if (!CloseHandle(h)) return make_error(last_os_error_text());
    return {};
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // A pipe, a device or a folder is refused on what was opened.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return false;
    }
    std::string bytes;
    char buf[8192];
    // A file that grows while it is read is cut off one byte past the limit.
    for (;;) {
        const std::size_t want = std::min(sizeof buf, max_bytes + 1 - bytes.size());
        DWORD n = 0;
        if (!ReadFile(h, buf, static_cast<DWORD>(want), &n, nullptr)) {
            CloseHandle(h);
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, n);
        if (bytes.size() > max_bytes) {
            CloseHandle(h);
            return false;
        }
    }
    CloseHandle(h);
    out = std::move(bytes);
    return true;
}

bool delete_file(const std::filesystem::path& path) noexcept { return DeleteFileW(path.c_str()) != 0; }

DeleteOutcome delete_unused_file(const std::filesystem::path& path) noexcept {
    const auto plain = [&path] { return delete_file(path) ? DeleteOutcome::deleted : DeleteOutcome::failed; };
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return plain();
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(h);
        return plain();
    }
    OVERLAPPED at = in_use_byte();
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) &&
        GetLastError() == ERROR_LOCK_VIOLATION) {
        CloseHandle(h);
        return DeleteOutcome::in_use;
    }
    // Deleted while the lock is held, so no copy marks it in between.
    const DeleteOutcome outcome = plain();
    CloseHandle(h);
    return outcome;
}

}  // namespace tavrel::platform
