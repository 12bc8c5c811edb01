#include "platform/process_info.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tavrel::platform {

std::int64_t current_process_id() { return ::getpid(); }

std::vector<std::string> command_line_arguments() {
    // One NUL-ended entry per argument; unlike argv, nothing in the program
    // can have changed it.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        if (end == std::string::npos) {
            args.push_back(all.substr(start));
            break;
        }
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace tavrel::platform
