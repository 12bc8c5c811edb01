// tavrel-full-stderr PROGRAM [ARGS...]
// Starts PROGRAM with a standard error that is a pipe already full, as that
// of a log collector that has stopped reading. PROGRAM holds the read end
// itself and never reads it, so a blocking write to the stream waits for ever.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int ends[2];
    if (::pipe(ends) != 0) return 3;
    // Filled through a description of its own: the program's stays blocking.
    const std::string own = "/proc/self/fd/" + std::to_string(ends[1]);
    const int fill = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fill < 0) return 4;
    char bytes[4096];
    for (char& b : bytes) b = 'x';
    // Single bytes at the end: no room at all is left, not even for a line.
    for (std::size_t piece : {sizeof bytes, std::size_t{1}})
        while (::write(fill, bytes, piece) > 0 || errno == EINTR) {
        }
    if (errno != EAGAIN) return 5;
    ::close(fill);
    if (::dup2(ends[1], STDERR_FILENO) < 0) return 6;
    ::close(ends[1]);
    ::execv(argv[1], argv + 1);
    return 127;
}
