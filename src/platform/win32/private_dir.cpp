/*
 * Creates and checks folders that only the current user can change, and writes new files into
 * them. make_private_dir builds an owner-only security descriptor from the user SID in the process
 * token, creates a folder under a random name with it, and then runs check_private_dir on the
 * result. check_private_dir reads the folder's owner and DACL. It refuses a link, a foreign owner,
 * or any allow entry that gives change rights to someone else. make_or_check_private_dir accepts
 * an existing folder but still checks it, and write_new_file only creates files that do not exist
 * yet.
 */
#include "platform/private_dir.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/win32/wide.h"

namespace tavrel::platform {
namespace {

// The user's security identifier, owned by the caller's vector.
bool own_sid(std::vector<unsigned char>& buffer, PSID& sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // The first call only asks for the needed size and is expected to fail. If the token cannot be
    // read, size stays 0, and the next line treats that as failure.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!ok) return false;
    // sid points into buffer, so it is valid only while the caller keeps that vector alive and
    // does not resize it.
    sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    return true;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

std::string quoted(const std::filesystem::path& p) { return "\"" + win32::narrow(p.native()) + "\""; }

// These rights let someone alter the folder's contents, its attributes, or its security and owner.
// check_private_dir ignores entries that grant none of them, such as read-only access.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                      FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

}  // namespace

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
    std::vector<unsigned char> sid_buffer;
    PSID sid = nullptr;
    if (!own_sid(sid_buffer, sid)) return make_error(last_os_error_text());
    LPWSTR sid_text = nullptr;
    if (!ConvertSidToStringSidW(sid, &sid_text)) return make_error(last_os_error_text());
    // Owned by the user, who alone has access; nothing is inherited from
    // the shared parent.
    const std::wstring sddl = L"O:" + std::wstring(sid_text) + L"D:P(A;OICI;FA;;;" + sid_text + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // In the SDDL, O: sets the owner and D:P marks the DACL protected. The single A entry grants
    // full access (FA) to the user, inherited by files (OI) and subfolders (CI).
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return make_error(last_os_error_text());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};

    // This stays the already-exists error if all 16 names are taken, so a run of collisions
    // reports that error.
    Result<std::filesystem::path> result = make_error(os_error_text(ERROR_ALREADY_EXISTS));
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Six random bytes give twelve hex characters. For example, 0xa7 becomes 'a' from hex[0xa7
        // >> 4] = hex[10] and '7' from hex[0xa7 & 15].
        std::uint8_t bytes[6];
        if (auto r = system_random_bytes(bytes); !r) {
            result = make_error(r.error());
            break;
        }
        std::string suffix;
        for (auto b : bytes) {
            const char* hex = "0123456789abcdef";
            suffix += hex[b >> 4];
            suffix += hex[b & 15];
        }
        const std::filesystem::path dir = parent / win32::widen(std::string(prefix) + suffix);
        // CreateDirectoryW never opens an existing folder: a name someone
        // else placed is refused, and the next name is tried.
        if (CreateDirectoryW(dir.c_str(), &attributes)) {
            // The new folder is verified with the same rules used for folders found on disk, and a
            // failed check becomes the returned error.
            if (auto checked = check_private_dir(dir); !checked) result = make_error(checked.error());
            else result = dir;
            break;
        }
        // Any error other than a name collision ends the loop at once.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            result = make_error(last_os_error_text());
            break;
        }
    }
    // The descriptor is freed on every path out of the loop, whether it succeeded or failed.
    LocalFree(descriptor);
    return result;
}

Result<void> check_private_dir(const std::filesystem::path& dir) {
    // Attributes are read on the path itself, so a reparse point (link or junction) is refused
    // before its security is examined.
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return make_error(last_os_error_text());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return make_error(quoted(dir) + " is not a folder");

    std::vector<unsigned char> sid_buffer;
    PSID user = nullptr;
    if (!own_sid(sid_buffer, user)) return make_error(last_os_error_text());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD r = GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                          &dacl, nullptr, &descriptor);
    // GetNamedSecurityInfoW returns its error code directly rather than through GetLastError.
    if (r != ERROR_SUCCESS) return make_error(os_error_text(static_cast<int>(r)));
    Result<void> verdict;
    // owner and dacl point into descriptor, which is freed only at the end.
    if (owner == nullptr || !EqualSid(owner, user)) {
        verdict = make_error("the folder " + quoted(dir) + " belongs to another user");
    } else if (dacl == nullptr) {
        verdict = make_error("other users can write to the folder " + quoted(dir));
    } else {
        // Only the user, the system account and administrators (who can do
        // anything anyway) may change what is inside.
        for (DWORD i = 0; i < dacl->AceCount && verdict.ok(); ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) continue;
            const auto* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            if ((allowed->Mask & kChangeRights) == 0) continue;
            // The SID is stored inline in the entry, starting at its SidStart field.
            PSID who = const_cast<DWORD*>(&allowed->SidStart);
            if (EqualSid(who, user) || is_well_known(who, WinLocalSystemSid) ||
                is_well_known(who, WinBuiltinAdministratorsSid) || is_well_known(who, WinCreatorOwnerSid))
                continue;
            verdict = make_error("other users can write to the folder " + quoted(dir));
        }
    }
    LocalFree(descriptor);
    return verdict;
}

// The folder takes the access of the user's own temporary folder it is made
// in; the check then refuses one that others may change.
Result<void> make_or_check_private_dir(const std::filesystem::path& dir) {
    // An existing folder is accepted here and judged only by check_private_dir.
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return make_error(last_os_error_text());
    return check_private_dir(dir);
}

// The mode is a POSIX notion; the file takes the private folder's access.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned) {
    // CREATE_NEW fails if anything already has this name, and share mode 0 keeps others from
    // opening the file while it is written.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return make_error(last_os_error_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const std::size_t left = bytes.size() - done;
        // WriteFile takes a DWORD length, so data goes out in pieces of at most 1 GiB (0x40000000
        // bytes). A 3 GiB span takes at least three calls, more if written comes back short.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
            const DWORD error = GetLastError();
            CloseHandle(h);
            return make_error(os_error_text(static_cast<int>(error)));
        }
        done += written;
    }
    // The file is flushed before it is closed, so success means the bytes reached the disk. The
    // error code is saved before CloseHandle can replace it.
    if (!FlushFileBuffers(h)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        return make_error(os_error_text(static_cast<int>(error)));
    }
    if (!CloseHandle(h)) return make_error(last_os_error_text());
    return {};
}

}  // namespace tavrel::platform
