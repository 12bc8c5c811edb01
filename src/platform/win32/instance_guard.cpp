/*
 * Windows side of the single-instance guard. It provides a folder whose access list admits only
 * the current user, a lock held as an unshared open of a file, and checks on the process at the
 * other end of the guard's pipe. prepare_private_folder creates the folder when it is absent, then
 * defers to check_own_private_folder. try_take_instance_lock hands back a C runtime descriptor
 * that release_instance_lock closes. Peer checks get the peer's process id from
 * pipe_peer_process_id and compare the token user SIDs of both processes.
 */
#include "platform/instance_guard.h"

#include <winsock2.h>
#include <windows.h>

#include <afunix.h>
#include <io.h>
#include <sddl.h>

#include <fcntl.h>

#include <vector>

#include "platform/display_path.h"
#include "platform/os_error.h"
#include "platform/private_dir.h"
#include "platform/win32/pipe_peer.h"

namespace tavrel::platform {
namespace {

// True only when both tokens name equal user SIDs. A failure to open or read either token counts
// as a different user.
bool same_user_as(HANDLE process) {
    auto user_of = [](HANDLE p, std::vector<unsigned char>& buffer) -> PSID {
        HANDLE token = nullptr;
        if (!OpenProcessToken(p, TOKEN_QUERY, &token)) return nullptr;
        DWORD size = 0;
        // This first call only learns the size needed and is expected to fail.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer.resize(size);
        const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
        CloseHandle(token);
        // The returned SID points into buffer, which is why each process gets its own vector that
        // outlives the EqualSid call.
        return ok ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
    };
    std::vector<unsigned char> mine, theirs;
    PSID a = user_of(GetCurrentProcess(), mine);
    PSID b = user_of(process, theirs);
    return a != nullptr && b != nullptr && EqualSid(a, b);
}

}  // namespace

Result<void> prepare_private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    // Errors are ignored here; a parent that could not be made surfaces as a failure of
    // CreateDirectoryW below.
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // Only a missing folder is created; an existing one goes straight to the check at the end.
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Made with the user alone in its access list.
        std::vector<unsigned char> buffer;
        HANDLE token = nullptr;
        std::wstring sddl;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            DWORD size = 0;
            GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            buffer.resize(size);
            LPWSTR sid = nullptr;
            if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
                ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
                // Owner is the user. The protected DACL (P, so no inherited entries) grants that
                // user alone full file access (FA), inherited by child files and folders (OICI).
                sddl = L"O:" + std::wstring(sid) + L"D:P(A;OICI;FA;;;" + sid + L")";
                LocalFree(sid);
            }
            CloseHandle(token);
        }
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (sddl.empty() ||
            !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            return make_error("the folder \"" + display_path(folder) + "\" could not be made: " + last_os_error_text());
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        const BOOL made = CreateDirectoryW(folder.c_str(), &attributes);
        const DWORD error = GetLastError();
        LocalFree(descriptor);
        // A folder that appeared between the attribute test and here is accepted, and the check
        // below judges its rights.
        if (!made && error != ERROR_ALREADY_EXISTS)
            return make_error("the folder \"" + display_path(folder) + "\" could not be made: " +
                              os_error_text(static_cast<int>(error)));
    }
    // Runs for new and existing folders alike, so an existing folder with other rights is still
    // judged.
    return check_own_private_folder(folder);
}

Result<void> check_own_private_folder(const std::filesystem::path& folder) { return check_private_dir(folder); }

// An exclusive open is the lock: no other open can share the file while
// this one lives, and the system closes it when the process ends.
Result<std::optional<int>> try_take_instance_lock(const std::filesystem::path& path) {
    // Share mode 0 makes the open exclusive, and OPEN_ALWAYS creates the file on first use.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the attribute
    // test below can reject it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Another open holds the file: this is not an error, just no lock.
        if (GetLastError() == ERROR_SHARING_VIOLATION) return std::optional<int>();
        return make_error("the lock \"" + display_path(path) + "\" cannot be opened: " + last_os_error_text());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Only a plain disk file passes; devices, directories and reparse points are refused.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(h);
        return make_error("the lock \"" + display_path(path) + "\" is not a file of this user's");
    }
    // On success the descriptor owns the handle, and _close later releases both.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        // The handle was not adopted, so it is still closed directly here.
        CloseHandle(h);
        return make_error("the lock \"" + display_path(path) + "\" cannot be taken");
    }
    return std::optional<int>(fd);
}

// Negative values stand for no lock and are ignored.
void release_instance_lock(int lock) {
    if (lock >= 0) _close(lock);
}

// The guard's local socket is a named pipe here: its peer is the pipe's.
Result<void> check_socket_peer_is_own_user(std::intptr_t socket) {
    auto peer = win32::pipe_peer_process_id(socket);
    if (!peer) return make_error("the peer cannot be checked: " + peer.error());
    const DWORD pid = *peer;
    // Limited query rights are enough for same_user_as to open the process's token.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return make_error("the peer cannot be checked: " + last_os_error_text());
    const bool same = same_user_as(process);
    CloseHandle(process);
    if (!same) return make_error("the peer runs as another user (process " + std::to_string(pid) + ")");
    return {};
}

Result<void> allow_socket_peer_foreground(std::intptr_t socket) {
    auto peer = win32::pipe_peer_process_id(socket);
    if (!peer) return make_error("the running copy cannot be named: " + peer.error());
    // Lets the peer process set the foreground window, so the running copy can bring its own
    // window forward.
    if (!AllowSetForegroundWindow(*peer)) return make_error(last_os_error_text());
    return {};
}

// Room in sockaddr_un's path, less one byte for the terminating null.
std::size_t local_socket_path_limit() { return sizeof(sockaddr_un::sun_path) - 1; }

}  // namespace tavrel::platform
