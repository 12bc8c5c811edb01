#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace tavrel::platform {

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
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

bool write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    return ok;
}

Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes) {
    // Not truncated at open: what is there is looked at first. O_NONBLOCK
    // keeps a FIFO from holding the open until some reader comes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(last_os_error_text());
    auto fail = [fd](std::string text) -> Result<void> {
        ::close(fd);
        return make_error(std::move(text));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(last_os_error_text());
    if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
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

bool read_whole_file(const std::filesystem::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool delete_file(const std::filesystem::path& path) noexcept { return ::unlink(path.c_str()) == 0; }

}  // namespace tavrel::platform
