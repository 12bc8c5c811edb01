/*
 * Gives POSIX answers to what the core's tests expect of the system: error numbers, a non-UTF-8
 * file name, XDG data-folder variables, symbolic links and special files such as a FIFO and device
 * links.
 */
#include "support/system_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::test {

int connection_refused_error() { return ECONNREFUSED; }

// SO_RCVTIMEO ends a receive with EAGAIN.
int receive_timed_out_error() { return EAGAIN; }

std::filesystem::path not_unicode_file_name() { return "p\xFFq"; }

UserDataVariables user_data_variables() {
    // The values follow the struct's field order: the folder variable, the home variable, an
    // absolute folder, a relative folder, the home value, the data folder it gives, and home
    // values that count as unset.
    return {"XDG_DATA_HOME", "HOME", "/xdg", "xdg", "/home/u", "/home/u/.local/share", {"home/u", "", "."}};
}

bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    return !error;
}

std::vector<SpecialFile> special_files() {
    return {
        {"FIFO without a writer", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"link to /dev/zero",
         [](const std::filesystem::path& p) {
             std::filesystem::create_symlink("/dev/zero", p);
             return true;
         }},
        {"link to /dev/urandom",
         [](const std::filesystem::path& p) {
             std::filesystem::create_symlink("/dev/urandom", p);
             return true;
         }},
    };
}

void release_waiting_reader(const std::filesystem::path& path) {
    // A non-blocking open for writing fails when no reader has the FIFO open, so nothing is done
    // then; otherwise the open-and-close releases the reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}

}  // namespace tavrel::test
