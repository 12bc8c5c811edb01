#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os_error.h"
#include "platform/posix/child_exec.h"
#include "platform/posix/job_registry.h"
#include "platform/self_process.h"

extern char** environ;

namespace tavrel::platform {

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = kNoFile;
}

PipeReader::ReadOutcome PipeReader::read(std::span<char> buffer) {
    if (fd_ < 0) return {0, false, EBADF};
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return {static_cast<std::size_t>(n), false, 0};
    if (errno == EINTR) return {0, true, 0};
    return {0, false, errno};
}

struct ChildProcess::State {
    pid_t pid = -1;
    // In the job the child runs under a keeper process of its own (see
    // start_keeper), which reports the child's end on `keeper_report`.
    pid_t keeper = -1;
    int keeper_report = -1;
    // When the keeper was first asked to kill the child.
    std::optional<std::chrono::steady_clock::time_point> kill_asked;
    std::optional<ExitStatus> status;  // set once reaped
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
};

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

// Everything the child needs, made before fork: after fork only
// async-signal-safe calls are allowed.
struct Prepared {
    std::vector<std::string> arg_store;
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string program;
    std::vector<std::string> candidates;  // where to look for the program
    std::vector<const char*> candidate_ptrs;
    std::string cwd;
    bool has_cwd = false;
    int stdio[3] = {-1, -1, -1};  // -1: inherit
    Fd null_fd;
    Fd out_read, out_write, err_read, err_write;
    std::vector<std::string> keeper_store;
    std::vector<char*> keeper_argv;
};

Result<void> prepare(const Command& command, Prepared& p, bool allow_pipes) {
    p.program = command.program.native();
    p.arg_store.push_back(p.program);
    for (const auto& a : command.args) p.arg_store.push_back(a);
    for (auto& a : p.arg_store) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);

    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        if (command.env_value(name) != nullptr) continue;
        if (std::find(command.env_removed.begin(), command.env_removed.end(), name) != command.env_removed.end())
            continue;
        p.env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : command.env) p.env_store.push_back(k + "=" + v);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);

    // A bare name is looked for on PATH; a file that is no program is an
    // error, never run as a shell script.
    if (p.program.find('/') != std::string::npos) {
        p.candidates.push_back(p.program);
    } else if (!p.program.empty()) {
        const char* path = ::getenv("PATH");
        std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        for (;;) {
            const auto colon = dirs.find(':');
            std::string dir(dirs.substr(0, colon));
            p.candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + p.program);
            if (colon == std::string_view::npos) break;
            dirs.remove_prefix(colon + 1);
        }
    }

    for (const auto& c : p.candidates) p.candidate_ptrs.push_back(c.c_str());
    p.candidate_ptrs.push_back(nullptr);

    if (command.current_dir) {
        p.cwd = command.current_dir->native();
        p.has_cwd = true;
    }

    const StdioMode modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        StdioMode mode = modes[i];
        // Nothing writes to a child's input: a pipe there would only ever be
        // empty, so the child reads the null device instead.
        if (mode == StdioMode::pipe && (i == 0 || !allow_pipes)) mode = StdioMode::null_device;
        if (mode == StdioMode::null_device) {
            if (p.null_fd.get() < 0) {
                p.null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (p.null_fd.get() < 0) return make_error(last_os_error_text());
            }
            p.stdio[i] = p.null_fd.get();
        } else if (mode == StdioMode::pipe) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
            (i == 1 ? p.out_read : p.err_read) = Fd(fds[0]);
            (i == 1 ? p.out_write : p.err_write) = Fd(fds[1]);
            p.stdio[i] = fds[1];
        }
    }
    return {};
}

// The child's standard streams onto 0 to 2, kept open across the exec.
void attach_stdio(const Prepared& p, int error_fd) {
    for (int i = 0; i < 3; ++i) {
        const int fd = p.stdio[i];
        if (fd < 0) continue;
        if (fd == i) {
            ::fcntl(fd, F_SETFD, 0);
        } else if (::dup2(fd, i) < 0) {
            write_errno_and_exit(error_fd, errno);
        }
    }
}

// The child's side between fork and exec.
[[noreturn]] void exec_child(const Prepared& p, int error_fd) {
    sigset_t all;
    sigemptyset(&all);
    default_signal_actions();
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    attach_stdio(p, error_fd);
    exec_program(p.candidate_ptrs.data(), p.argv.data(), p.envp.data(), p.has_cwd ? p.cwd.c_str() : nullptr,
                 error_fd);
}

// Where the keeper program lives: beside the running executable, which it
// came with.
Result<std::string> keeper_program() {
    auto executable = own_executable();
    if (!executable) return make_error(executable.error());
    return (executable->parent_path() / "tavrel-keeper").native();
}

// The keeper's command line, as keeper_app/main.cpp reads it.
void prepare_keeper(Prepared& p, const std::string& keeper, int error_fd, int report_fd, pid_t shell) {
    auto& store = p.keeper_store;
    store = {keeper, std::to_string(shell), std::to_string(error_fd), std::to_string(report_fd),
             p.has_cwd ? p.cwd : std::string(), std::to_string(p.candidates.size())};
    for (const auto& c : p.candidates) store.push_back(c);
    store.emplace_back("--");
    for (const auto& a : p.arg_store) store.push_back(a);
    for (auto& a : store) p.keeper_argv.push_back(a.data());
    p.keeper_argv.push_back(nullptr);
}

// Turns the forked process into the keeper, a small program of its own
// that stands between the shell and one child. It is a subreaper whose
// parent-death signal is SIGTERM, so when the shell ends by any road, even
// SIGKILL, it ends the child's whole tree, processes that left the child's
// group or session included. What it needs survives the exec: the blocked
// signals, the subreaper mark, the death signal, its group, the child's
// standard streams on 0 to 2, and the two pipes. Its own exec failure is
// sent as the negated error number.
[[noreturn]] void start_keeper(const Prepared& p, int error_fd, int report_fd, pid_t shell) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    default_signal_actions();
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        write_errno_and_exit(error_fd, errno);
    if (::getppid() != shell) ::_exit(127);
    attach_stdio(p, error_fd);
    int keep[2] = {error_fd, report_fd};
    close_all_but(keep, 2);
    ::fcntl(error_fd, F_SETFD, 0);
    ::fcntl(report_fd, F_SETFD, 0);
    ::execve(p.keeper_argv[0], p.keeper_argv.data(), p.envp.data());
    write_errno_and_exit(error_fd, -errno);
}

void wait_pid(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// How long a keeper may take to start its child, and to answer a kill,
// before it counts as lost: it is then killed with its whole group.
constexpr std::chrono::seconds kKeeperAnswerLimit{5};

using Deadline = std::chrono::steady_clock::time_point;

enum class ReadEnd { complete, ended, late };

// Reads `size` bytes unless the pipe ends or the deadline passes first;
// `got` counts what arrived.
ReadEnd read_by(int fd, void* data, std::size_t size, Deadline deadline, std::size_t& got) {
    got = 0;
    char* out = static_cast<char*>(data);
    while (got < size) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReadEnd::late;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) return ReadEnd::ended;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadEnd::ended;
        got += static_cast<std::size_t>(n);
    }
    return ReadEnd::complete;
}

// Kills a keeper that no longer answers, and what of its tree stayed in its
// group (its child among them), and collects it. SIGKILL also ends a
// stopped process. The keeper is this process's unreaped child, so neither
// its number nor its group's can belong to another process yet.
void kill_lost_keeper(pid_t keeper) {
    ::kill(-keeper, SIGKILL);
    ::kill(keeper, SIGKILL);
    int status = 0;
    wait_pid(keeper, &status);
    job::child_reaped(keeper);
}

// Waits for a keeper whose start went wrong to end on its own, until the
// deadline; then it is killed.
void end_keeper_by(pid_t keeper, Deadline deadline) {
    for (;;) {
        pid_t r;
        do {
            r = ::waitpid(keeper, nullptr, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r != 0) {
            job::child_reaped(keeper);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_lost_keeper(keeper);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reads the child's exec error from the close-on-exec pipe: end of file
// means the exec succeeded.
int read_exec_error(int fd) {
    int code = 0;
    std::size_t got = 0;
    while (got < sizeof code) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&code) + got, sizeof code - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof code ? code : 0;
}

// Every fork of a child in the job happens on this one thread, which never
// ends: the kernel sends the death signal when the forking thread ends, not
// the process, so a spawn from a short-lived thread would kill its child.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner;
        return *s;
    }

    void run(const std::function<void()>& work) {
        std::unique_lock lock(mutex_);
        bool done = false;
        queue_.push_back({&work, &done});
        cv_.notify_all();
        done_cv_.wait(lock, [&] { return done; });
    }

private:
    struct Task {
        const std::function<void()>* work;
        bool* done;
    };

    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            // Between spawns the thread also collects ended orphans, so they
            // do not linger as zombies.
            cv_.wait_for(lock, std::chrono::seconds(1), [&] { return !queue_.empty(); });
            while (!queue_.empty()) {
                Task task = queue_.front();
                queue_.pop_front();
                lock.unlock();
                (*task.work)();
                lock.lock();
                *task.done = true;
                done_cv_.notify_all();
            }
            lock.unlock();
            job::reap_orphans();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<Task> queue_;
};

}  // namespace

namespace {

// Reads one 4-byte record of the keeper's report: false at its end (the
// keeper is gone) or on an error.
bool read_report(int fd, std::int32_t& value) {
    std::size_t got = 0;
    char* out = reinterpret_cast<char*>(&value);
    while (got < sizeof value) {
        const ssize_t n = ::read(fd, out + got, sizeof value - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool report_ready(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&entry, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Whether the report (or its end) arrives before the deadline.
bool report_ready_by(int fd, Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int n = ::poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the blocking read will say what is wrong
        if (left.count() <= 0) return false;
    }
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

namespace {

// Whoever waits for a job child waits for its keeper's report; the keeper
// itself may outlive the child while orphans of its tree run, and is then
// collected by the job's reaper.
void let_go(ChildProcess::State& state) {
    if (state.keeper_report >= 0) {
        ::close(state.keeper_report);
        state.keeper_report = -1;
    }
    const pid_t owned = state.keeper > 0 ? state.keeper : state.pid;
    if (!state.status) {
        job::child_disowned(owned);
    } else if (state.keeper > 0) {
        if (::waitpid(state.keeper, nullptr, WNOHANG) == state.keeper) {
            job::child_reaped(state.keeper);
        } else {
            job::child_disowned(state.keeper);
        }
    }
}

// The child's status from the keeper's report; a keeper that ended without
// one (killed outright) took its child with it.
Result<ExitStatus> keeper_status(ChildProcess::State& state) {
    std::int32_t raw = 0;
    if (read_report(state.keeper_report, raw)) {
        state.status = decode(raw);
    } else {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(state.keeper, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r == state.keeper) {
            job::child_reaped(state.keeper);
            state.keeper = -1;
        }
        state.status = r > 0 && WIFSIGNALED(status) ? decode(status) : ExitStatus{true, SIGKILL};
    }
    let_go(state);
    return *state.status;
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (state_) let_go(*state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // Nobody will wait for it now: the job's reaper may collect it.
    if (state_) let_go(*state_);
}

std::int64_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

std::int64_t ChildProcess::tree_root() const {
    if (!state_) return -1;
    return state_->keeper > 0 ? state_->keeper : state_->pid;
}

std::optional<PipeReader> ChildProcess::take_stdout() {
    if (!state_ || !state_->out) return std::nullopt;
    return std::exchange(state_->out, std::nullopt);
}

std::optional<PipeReader> ChildProcess::take_stderr() {
    if (!state_ || !state_->err) return std::nullopt;
    return std::exchange(state_->err, std::nullopt);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (!state_) return make_error(os_error_text(ECHILD));
    if (state_->status) return std::optional<ExitStatus>(*state_->status);
    if (state_->keeper > 0) {
        if (!report_ready(state_->keeper_report)) return std::optional<ExitStatus>();
        auto status = keeper_status(*state_);
        if (!status) return make_error(status.error());
        return std::optional<ExitStatus>(*status);
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(state_->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return make_error(last_os_error_text());
    if (r == 0) return std::optional<ExitStatus>();
    state_->status = decode(status);
    job::child_reaped(state_->pid);
    return std::optional<ExitStatus>(*state_->status);
}

Result<void> ChildProcess::kill() {
    if (!state_) return make_error(os_error_text(ESRCH));
    // Once reaped its number may belong to another process.
    if (state_->status) return {};
    // The keeper kills its child itself: it alone knows when the number is
    // free again.
    const pid_t target = state_->keeper > 0 ? state_->keeper : state_->pid;
    const int sig = state_->keeper > 0 ? SIGUSR1 : SIGKILL;
    if (::kill(target, sig) != 0 && errno != ESRCH) return make_error(last_os_error_text());
    if (state_->keeper > 0 && !state_->kill_asked) state_->kill_asked = std::chrono::steady_clock::now();
    return {};
}

Result<ExitStatus> ChildProcess::wait() {
    if (!state_) return make_error(os_error_text(ECHILD));
    if (state_->status) return *state_->status;
    if (state_->keeper > 0) {
        // A keeper asked to kill answers at once; one that does not (stopped
        // or broken) cannot hold the wait past its limit.
        if (state_->kill_asked && !report_ready_by(state_->keeper_report, *state_->kill_asked + kKeeperAnswerLimit)) {
            kill_lost_keeper(state_->keeper);
            state_->keeper = -1;
            state_->status = ExitStatus{true, SIGKILL};
            let_go(*state_);
            return *state_->status;
        }
        return keeper_status(*state_);
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(state_->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return make_error(last_os_error_text());
    state_->status = decode(status);
    job::child_reaped(state_->pid);
    return *state_->status;
}

Result<ChildProcess> spawn(const Command& command) {
    Prepared p;
    if (auto r = prepare(command, p, true); !r) return make_error(r.error());
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(last_os_error_text());
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    const bool in_job = job::active();
    Fd report_read, report_write;
    if (in_job) {
        int report_pipe[2];
        if (::pipe2(report_pipe, O_CLOEXEC) != 0) return make_error(last_os_error_text());
        report_read = Fd(report_pipe[0]);
        report_write = Fd(report_pipe[1]);
    }
    const pid_t parent = ::getpid();
    std::string keeper;
    if (in_job) {
        auto program = keeper_program();
        if (!program) return make_error("the process keeper cannot be found: " + program.error());
        keeper = *program;
        prepare_keeper(p, keeper, err_write.get(), report_write.get(), parent);
    }
    pid_t pid = -1;
    int fork_errno = 0;
    auto work = [&] {
        pid = ::fork();
        if (pid == 0) {
            if (in_job) start_keeper(p, err_write.get(), report_write.get(), parent);
            exec_child(p, err_write.get());
        }
        if (pid < 0) {
            fork_errno = errno;
            return;
        }
        if (in_job) {
            // Both sides set the group, so it exists whichever runs first.
            ::setpgid(pid, pid);
            job::remember_child(pid);
        }
    };
    if (in_job) {
        Spawner::instance().run(work);
    } else {
        work();
    }
    if (pid < 0) return make_error(os_error_text(fork_errno));
    err_write.reset();
    report_write.reset();
    p.out_write.reset();
    p.err_write.reset();

    std::int32_t program = 0;
    int code = 0;
    if (in_job) {
        // The keeper is another program, which may hang, stop or break: the
        // whole exchange of its start is bounded.
        const Deadline deadline = std::chrono::steady_clock::now() + kKeeperAnswerLimit;
        std::size_t got = 0;
        ReadEnd end = read_by(err_read.get(), &code, sizeof code, deadline, got);
        if (end != ReadEnd::complete || code == 0) {
            code = 0;
            if (end != ReadEnd::late) end = read_by(report_read.get(), &program, sizeof program, deadline, got);
        }
        if (end == ReadEnd::late) {
            kill_lost_keeper(pid);
            return make_error("the process keeper " + keeper + " did not start the program in time");
        }
        if (code == 0 && (end != ReadEnd::complete || program <= 0)) {
            end_keeper_by(pid, deadline);
            return make_error("the process keeper " + keeper + " ended without starting the program");
        }
        if (code != 0) {
            // The keeper ends once its child (if it started) has.
            report_read.reset();
            end_keeper_by(pid, deadline);
        }
    } else {
        code = read_exec_error(err_read.get());
        if (code != 0) {
            int status = 0;
            wait_pid(pid, &status);
        }
    }
    if (code < 0) return make_error("the process keeper " + keeper + " cannot be started: " + os_error_text(-code));
    if (code != 0) return make_error(os_error_text(code));
    auto state = std::make_unique<ChildProcess::State>();
    if (in_job) {
        state->pid = program;
        state->keeper = pid;
        state->keeper_report = report_read.release();
    } else {
        state->pid = pid;
    }
    if (p.out_read.get() >= 0) state->out.emplace(p.out_read.release());
    if (p.err_read.get() >= 0) state->err.emplace(p.err_read.release());
    return ChildProcess(std::move(state));
}

Result<void> spawn_detached(const Command& command) {
    Prepared p;
    if (auto r = prepare(command, p, false); !r) return make_error(r.error());
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(last_os_error_text());
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    // Double fork: the middle process starts a new session and ends at once,
    // so the program has no parent that it could die with.
    const pid_t middle = ::fork();
    if (middle < 0) return make_error(last_os_error_text());
    if (middle == 0) {
        if (::setsid() < 0) write_errno_and_exit(err_write.get(), errno);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) write_errno_and_exit(err_write.get(), errno);
        if (grandchild > 0) ::_exit(0);
        // Its own number first, so the parent can keep it out of the job's
        // reach; then its exec error, if any.
        const int marker = -static_cast<int>(::getpid());
        ssize_t ignored = ::write(err_write.get(), &marker, sizeof marker);
        (void)ignored;
        exec_child(p, err_write.get());
    }
    err_write.reset();
    int status = 0;
    wait_pid(middle, &status);

    int code = read_exec_error(err_read.get());
    if (code < 0) {
        job::remember_detached(static_cast<pid_t>(-code));
        code = read_exec_error(err_read.get());
    }
    if (code > 0) return make_error(os_error_text(code));
    return {};
}

}  // namespace tavrel::platform
