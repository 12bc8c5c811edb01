#include "platform/error_box.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/os_error.h"

extern char** environ;

namespace tavrel::platform {
namespace {

std::atomic<int> g_open{0};

// The box is a small program of its own beside the executable: a GUI toolkit
// cannot be trusted to start on an arbitrary thread of a process that may be
// crashing, and a separate process needs nothing from this one but the text.
std::string box_program() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    return exe.substr(0, slash + 1) + "tavrel-error-box";
}

}  // namespace

bool error_box_open() { return g_open.load() > 0; }

Result<void> show_error_box(std::string_view caption, std::string_view text) {
    const std::string program = box_program();
    if (program.empty()) return make_error("the message box program could not be found");
    std::string caption_arg(caption), text_arg(text), parent_arg = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--caption"), caption_arg.data(),
                    const_cast<char*>("--text"), text_arg.data(), const_cast<char*>("--parent"),
                    parent_arg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Where no display can be had the toolkit complains on its way out; the
    // failure is ignored, so is the complaint.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The box must hold nothing of ours open: a channel to the web engine's
    // helpers kept open by it would keep them alive after the shell is gone.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    g_open.fetch_add(1);
    pid_t pid = 0;
    // posix_spawn, not fork: it runs no fork handlers, which could hang in a
    // process that crashed inside the allocator.
    const int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        g_open.fetch_sub(1);
        return make_error(os_error_text(r));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_open.fetch_sub(1);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return make_error("the message box could not be shown");
}

}  // namespace tavrel::platform
