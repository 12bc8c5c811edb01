#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"

namespace tavrel::platform {

Result<std::filesystem::path> hold_private_dir(const std::filesystem::path& dir) {
    const std::string quoted = "\"" + dir.string() + "\"";
    // mkdir never opens what is there: a folder someone else placed, or a
    // link in its place, is left to the checks of the opened folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(last_os_error_text());
    // O_PATH opens without reading anything, and O_NOFOLLOW refuses a link
    // at the name instead of opening what it names.
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) return make_error(quoted + " is not a folder");
        return make_error(os_error_text(error));
    }
    const auto refuse = [fd](std::string text) -> Result<std::filesystem::path> {
        ::close(fd);
        return make_error(std::move(text));
    };
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return refuse(last_os_error_text());
    if (!S_ISDIR(opened.st_mode)) return refuse(quoted + " is not a folder");
    if (opened.st_uid != ::geteuid()) return refuse("the folder " + quoted + " belongs to another user");
    if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("other users can write to the folder " + quoted);
    // A path through the process's own descriptor is resolved from the
    // opened folder itself, never from the name: whatever is made below it
    // is made in this folder. The descriptor is never closed.
    const std::filesystem::path held = "/proc/self/fd/" + std::to_string(fd);
    struct stat through {};
    if (::stat(held.c_str(), &through) == 0 && through.st_dev == opened.st_dev && through.st_ino == opened.st_ino)
        return held;
    // Without /proc the folder is used by its name, as checked.
    ::close(fd);
    return dir;
}

}  // namespace tavrel::platform
