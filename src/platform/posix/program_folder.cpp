/*
 * Creates an owner-only program folder and writes files into it so that the final name only ever
 * points at a complete file. Each file is first written under a hidden temporary name in the
 * folder. It is then flushed, given mode 0755 and renamed over the final name, and the temporary
 * file is removed when any of these steps fails.
 */
#include "platform/program_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/os_error.h"
#include "platform/random.h"

namespace tavrel::platform {
namespace {

// Owns a descriptor and closes it when it goes out of scope, so each early return below releases
// the folder and file descriptors.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes its text from errno, so it must run right after the failing call, before anything else can
// change errno.
Error system_error_now() { return make_error(last_os_error_text()); }

std::string random_suffix() {
    std::uint8_t bytes[8] = {};
    if (!system_random_bytes(bytes)) {
        const auto pid = static_cast<std::uint32_t>(::getpid());
        std::memcpy(bytes, &pid, sizeof pid);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two hex digits, high nibble first: 0xa7 becomes "a7", so the suffix is
    // always 16 characters.
    for (const std::uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

}  // namespace

Result<void> create_program_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) return make_error(os_error_text(ec.value()));
    }
    // EEXIST is accepted so that repeated calls succeed on a folder made earlier.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error_now();
    return {};
}

Result<void> write_program_file(const std::filesystem::path& folder, std::string_view name,
                                std::span<const std::uint8_t> bytes) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return system_error_now();

    // For name "tool" the temporary is ".tool-" plus 16 hex digits; O_EXCL below makes the open
    // fail rather than reuse a file that already has that name.
    std::string temporary = "." + std::string(name) + "-" + random_suffix();
    Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (file.get() < 0) return system_error_now();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because unlinkat may overwrite it.
            const int code = errno;
            ::unlinkat(dir.get(), temporary.c_str(), 0);
            return make_error(os_error_text(code));
        }
        written += static_cast<std::size_t>(n);
    }
    // The mode is set again because the process's umask may have cut it.
    if (::fchmod(file.get(), 0755) != 0 || ::fsync(file.get()) != 0 ||
        ::renameat(dir.get(), temporary.c_str(), dir.get(), std::string(name).c_str()) != 0) {
        const int code = errno;
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return make_error(os_error_text(code));
    }
    return {};
}

}  // namespace tavrel::platform
