/*
 * Checks and locks a per-user private place on POSIX. prepare_private_folder makes a 0700 folder
 * and refuses one that is not this user's alone. try_take_instance_lock holds an exclusive flock
 * for as long as its returned descriptor stays open, and release_instance_lock closes it.
 * check_socket_peer_is_own_user compares a connected peer's user id with this process's effective
 * one.
 */
#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/display_path.h"
#include "platform/os_error.h"

namespace tavrel::platform {

namespace {

// Keeps only permission and special bits, so mode 040755 prints as "0755"; four digits plus the
// null always fit in eight bytes.
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

// Parents are made with default modes and their errors ignored; an existing last folder is
// accepted here but must still pass the check.
Result<void> prepare_private_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error("the folder \"" + display_path(folder) + "\" could not be made: " + last_os_error_text());
    return check_own_private_folder(folder);
}

Result<void> check_own_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat, so a link at the name fails the folder test instead of being followed.
    if (::lstat(folder.c_str(), &st) != 0)
        return make_error("the folder \"" + display_path(folder) + "\" cannot be checked: " + last_os_error_text());
    if (!S_ISDIR(st.st_mode)) return make_error("\"" + display_path(folder) + "\" is not a folder");
    if (st.st_uid != ::geteuid())
        return make_error("the folder \"" + display_path(folder) + "\" belongs to another user (user id " +
                          std::to_string(st.st_uid) + ")");
    // Any group or other bit is refused, so a folder with mode 0750 fails.
    if ((st.st_mode & 077) != 0)
        return make_error("the folder \"" + display_path(folder) + "\" is open to other users (mode " +
                          octal_mode(st.st_mode) + ", 0700 expected)");
    return {};
}

Result<std::optional<int>> try_take_instance_lock(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps the open from waiting on a FIFO,
    // which the fstat below then refuses.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return make_error("the lock \"" + display_path(path) + "\" cannot be opened: " + last_os_error_text());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return make_error("the lock \"" + display_path(path) + "\" is not a file of this user's");
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    // The open descriptor is the lock. EWOULDBLOCK means another holder, which gives an empty
    // optional, not an error.
    if (r == 0) return std::optional<int>(fd);
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<int>();
    return make_error("the lock \"" + display_path(path) + "\" cannot be taken: " + os_error_text(error));
}

void release_instance_lock(int lock) {
    if (lock >= 0) ::close(lock);
}

Result<void> check_socket_peer_is_own_user(std::intptr_t socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return make_error("the peer cannot be checked: " + last_os_error_text());
    if (peer.uid != ::geteuid()) return make_error("the peer runs as another user (user id " + std::to_string(peer.uid) + ")");
    return {};
}

// One byte of sun_path is kept for the terminating null.
std::size_t local_socket_path_limit() { return sizeof(sockaddr_un::sun_path) - 1; }

Result<void> allow_socket_peer_foreground(std::intptr_t) { return {}; }

}  // namespace tavrel::platform
