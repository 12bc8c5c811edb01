/*
 * Creates the program's folder with owner-only access and replaces files inside it in one step.
 * create_program_folder makes any missing parents, then the folder itself with a descriptor that
 * OwnerOnlyDescriptor builds from the process token. write_program_file refuses a folder that is a
 * link. It writes the bytes to a dot-prefixed temporary file with a random name beside the target,
 * flushes it, and renames it over the target. If any step fails after the temporary is created,
 * the temporary is deleted.
 */
#include "platform/program_folder.h"

#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/win32/wide.h"

namespace tavrel::platform {
namespace {

Error system_error_now() { return make_error(last_os_error_text()); }

// An owner-only descriptor for a new folder: the user owns it and alone has
// access; nothing is inherited from the shared parent.
class OwnerOnlyDescriptor {
public:
    // Any failure leaves descriptor_ null, which callers take as the sign to report the current
    // system error.
    OwnerOnlyDescriptor() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
        CloseHandle(token);
        if (!ok) return;
        LPWSTR sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return;
        const std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;OICI;FA;;;" + sid + L")";
        LocalFree(sid);
        // The user is owner and holds the only entry, full access inherited by files and
        // subfolders. P stops entries from being inherited from the parent.
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    }
    OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
    OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;
    ~OwnerOnlyDescriptor() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    PSECURITY_DESCRIPTOR get() const { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Here INVALID_HANDLE_VALUE, not nullptr, marks the handle empty, matching what CreateFileW
// returns on failure.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void close() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

std::string random_suffix() {
    // Eight bytes give sixteen hex characters. If random bytes cannot be had, the first four hold
    // the process id and the rest stay zero.
    std::uint8_t bytes[8] = {};
    if (!system_random_bytes(bytes)) {
        const DWORD pid = GetCurrentProcessId();
        std::memcpy(bytes, &pid, sizeof pid);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

}  // namespace

Result<void> create_program_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Parents are created with their default security; only the last folder gets the owner-only
    // descriptor.
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) return make_error(os_error_text(ec.value()));
    }
    OwnerOnlyDescriptor descriptor;
    if (descriptor.get() == nullptr) return system_error_now();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // An existing folder is accepted as it is, with whatever access it already has.
    if (!CreateDirectoryW(folder.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
        return system_error_now();
    return {};
}

Result<void> write_program_file(const std::filesystem::path& folder, std::string_view name,
                                std::span<const std::uint8_t> bytes) {
    // The folder itself, not a link or junction standing in its place.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return system_error_now();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return make_error(os_error_text(ERROR_CANT_ACCESS_FILE));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return make_error(os_error_text(ERROR_DIRECTORY));

    const std::filesystem::path final_path = folder / win32::widen(name);
    // For the name app.exe, the temporary is .app.exe- followed by 16 hex characters. It sits in
    // the same folder, so the final rename stays on one volume.
    std::string temporary_name = ".";
    temporary_name += name;
    temporary_name += '-';
    temporary_name += random_suffix();
    const std::filesystem::path temporary = folder / win32::widen(temporary_name);
    // CREATE_NEW never opens what is there, a link included.
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    if (!file.valid()) return system_error_now();
    // Saves the error code first, since closing and deleting may overwrite it, then removes the
    // partial temporary.
    const auto fail = [&] {
        const DWORD code = GetLastError();
        file.close();
        DeleteFileW(temporary.c_str());
        return make_error(os_error_text(static_cast<int>(code)));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        // Each WriteFile call takes at most 1 GiB (1 << 30 bytes), because its length is a DWORD.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file.get(), bytes.data() + written, chunk, &n, nullptr)) return fail();
        written += n;
    }
    // The file is flushed and closed before the rename, so the file that appears under the final
    // name is complete.
    if (!FlushFileBuffers(file.get())) return fail();
    file.close();
    // A program that still runs cannot be replaced on Windows: the rename
    // fails and the old file stays whole.
    if (!MoveFileExW(temporary.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail();
    return {};
}

}  // namespace tavrel::platform
