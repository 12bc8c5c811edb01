#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace tavrel::platform {

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp creates the folder anew with mode 0700, so nobody else can have
    // placed it or anything inside it.
    if (::mkdtemp(buffer.data()) == nullptr) return make_error(last_os_error_text());
    std::filesystem::path dir(buffer.data());
    if (auto checked = check_private_dir(dir); !checked) return make_error(checked.error());
    return dir;
}

Result<void> check_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return make_error(last_os_error_text());
    if (!S_ISDIR(st.st_mode)) return make_error("\"" + dir.string() + "\" is not a folder");
    if (st.st_uid != ::geteuid()) return make_error("the folder \"" + dir.string() + "\" belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return make_error("other users can write to the folder \"" + dir.string() + "\"");
    return {};
}

Result<void> make_or_check_private_dir(const std::filesystem::path& dir) {
    // mkdir never opens what is there: a folder someone else placed, or a
    // link in its place, is left to the check.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(last_os_error_text());
    return check_private_dir(dir);
}

Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(last_os_error_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return make_error(os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode is set only once the content is complete, so nothing can run
    // a half-written program.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return make_error(os_error_text(err));
    }
    if (::close(fd) != 0 && errno != EINTR) return make_error(last_os_error_text());
    return {};
}

}  // namespace tavrel::platform
