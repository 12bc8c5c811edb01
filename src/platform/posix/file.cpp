#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/os_error.h"

namespace tavrel::platform {

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // A link at the name would make the log append to whatever file it names;
    // O_NONBLOCK keeps a FIFO there from holding the open until a reader comes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool AppendFile::write_all(std::span<const std::string_view> parts) noexcept {
    iovec iov_store[8];
    if (parts.size() > 8) return false;
    int count = 0;
    for (auto part : parts) {
        if (part.empty()) continue;
        iov_store[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    iovec* iov = iov_store;
    while (count > 0) {
        const ssize_t n = ::writev(static_cast<int>(handle_), iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool AppendFile::mark_in_use() noexcept {
    // A shared lock: a second start within the same second appends to the
    // same file and marks it too. Never waited for.
    return ::flock(static_cast<int>(handle_), LOCK_SH | LOCK_NB) == 0;
}

bool write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

namespace {

// Why a path that is not a regular file is not written, in words a user
// reads instead of the open's bare error.
std::string not_a_file_text(mode_t mode) {
    if (S_ISLNK(mode)) return "it is a symbolic link, which is not followed";
    if (S_ISDIR(mode)) return "it is a folder, not a regular file";
    if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    return "it is not a regular file";
}

}  // namespace

Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes) {
    // Not truncated at open: what is there is looked at first. O_NONBLOCK
    // keeps a FIFO from holding the open until some reader comes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        // A link, a folder or a FIFO without a reader fails the open itself.
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) return make_error(not_a_file_text(there.st_mode));
        return make_error(os_error_text(error));
    }
    auto fail = [fd](std::string text) -> Result<void> {
        ::close(fd);
        return make_error(std::move(text));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(last_os_error_text());
    if (!S_ISREG(info.st_mode)) return fail(not_a_file_text(info.st_mode));
    if (info.st_uid != ::geteuid()) return fail("it belongs to another user");
    if (::ftruncate(fd, 0) != 0) return fail(last_os_error_text());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return fail(last_os_error_text());
        if (n == 0) return fail(os_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return make_error(last_os_error_text());
    return {};
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type
    // is then checked on what was opened, so a swap after a check cannot
    // slip a device in.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string bytes;
    char buf[8192];
    // A file that grows while it is read is cut off one byte past the limit.
    for (;;) {
        const std::size_t want = std::min(sizeof buf, max_bytes + 1 - bytes.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    out = std::move(bytes);
    return true;
}

bool delete_file(const std::filesystem::path& path) noexcept { return ::unlink(path.c_str()) == 0; }

DeleteOutcome delete_unused_file(const std::filesystem::path& path) noexcept {
    const auto plain = [&path] { return delete_file(path) ? DeleteOutcome::deleted : DeleteOutcome::failed; };
    // Only a regular file is opened to look at its mark: opening a device or
    // a FIFO can do more than look.
    struct stat there {};
    if (::lstat(path.c_str(), &there) != 0 || !S_ISREG(there.st_mode)) return plain();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return plain();
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return plain();
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return DeleteOutcome::in_use;
    }
    // Deleted while the lock is held, so no copy marks it in between.
    const DeleteOutcome outcome = plain();
    ::close(fd);
    return outcome;
}

}  // namespace tavrel::platform
