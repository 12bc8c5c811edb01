#pragma once
// Child processes: start with an environment on top of the shell's own, pipes,
// a working folder; ask whether one ended, kill it, wait for it.
// Children start inside the shell's kill-on-close job (job.h) unless they
// break away; a breakaway child is detached and outlives the shell.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tavrel::platform {

// A pipe end as the system names it: a descriptor on POSIX, a HANDLE on Windows.
#ifdef _WIN32
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;
#else
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;
#endif

enum class StdioMode { inherit, null_device, pipe };

// What to start. The child inherits the shell's whole environment but the
// variables named in `env_removed`; entries of `env` are added or replace
// variables of the same name.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program itself
    std::optional<std::filesystem::path> current_dir;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> env_removed{};
    StdioMode stdin_mode = StdioMode::inherit;
    StdioMode stdout_mode = StdioMode::inherit;
    StdioMode stderr_mode = StdioMode::inherit;

    // Sets (or replaces) one variable of `env`.
    void set_env(std::string name, std::string value);
    // The value `env` holds for a name, if any.
    const std::string* env_value(std::string_view name) const;
    // Keeps an inherited variable from the child; a later set_env of the
    // same name still gives it.
    void remove_env(std::string name);
};

// The reading end of a child's output pipe. Move-only; closed on destruction.
class PipeReader {
public:
    PipeReader() = default;
    explicit PipeReader(NativeFile fd) : fd_(fd) {}
    PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, kNoFile)) {}
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    struct ReadOutcome {
        std::size_t bytes = 0;     // 0 with !interrupted && error == 0: end of pipe
        bool interrupted = false;  // the read was interrupted and may be repeated
        int error = 0;             // another failure: the system error number
    };
    ReadOutcome read(std::span<char> buffer);
    // Everything up to the end of the pipe (or its first failure), with
    // interrupted reads repeated.
    std::string read_to_end();
    bool valid() const { return fd_ != kNoFile; }
    // The descriptor (a HANDLE on Windows), for waiting on several pipes at
    // once; still owned here.
    NativeFile native_handle() const { return fd_; }
    void close();

private:
    NativeFile fd_ = kNoFile;
};

// How a child ended: "exit code: N" for an exit ("exit code: 0x..." in
// lower-case hexadecimal when the code's bit 31 is set, as Windows status
// codes have it), "signal: N" for a signal.
struct ExitStatus {
    bool by_signal = false;
    int code = 0;  // exit code (a Windows code as its 32 bits), or the signal number
    bool success() const { return !by_signal && code == 0; }
    std::string text() const;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // releases handles; never kills or waits

    std::int64_t pid() const;
    // The top of the child's process tree: on POSIX the keeper that starts
    // it (see keeper_app), which adopts whatever the tree leaves behind, a
    // program that the child started in a session of its own through a
    // shell among them; the child itself where it runs under none.
    std::int64_t tree_root() const;
    // The pipes made for StdioMode::pipe; each can be taken once.
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // Without waiting: the status once the child has ended, nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    Result<void> kill();  // terminate at once
    Result<ExitStatus> wait();

    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// Starts a child inside the shell's job. The error is the system's message.
Result<ChildProcess> spawn(const Command& command);

// Starts a child outside the job, detached from the shell: it outlives it.
Result<void> spawn_detached(const Command& command);

}  // namespace tavrel::platform
