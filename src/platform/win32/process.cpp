/*
 * Starts child processes on Windows and holds their handles. prepare turns a Command into a
 * Prepared bundle: the quoted command line, a sorted Unicode environment block, the working
 * folder, and three inheritable standard handles, with pipe read ends kept for the parent. create
 * passes exactly those handles to CreateProcessW through an attribute list. spawn keeps the
 * process handle and pipe ends in a ChildProcess::State, whose exit status is cached by the first
 * successful wait or try_wait. spawn_detached closes every handle at once.
 */
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/os_error.h"
#include "platform/win32/wide.h"

namespace tavrel::platform {

// Closes this reader's own handle before taking the other's. The other is left as kNoFile, so its
// destructor closes nothing.
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, kNoFile);
    }
    return *this;
}

PipeReader::~PipeReader() { close(); }

// The native file value is the Windows HANDLE itself, converted back for CloseHandle. Calling
// close a second time does nothing.
void PipeReader::close() {
    if (fd_ != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(fd_));
    fd_ = kNoFile;
}

PipeReader::ReadOutcome PipeReader::read(std::span<char> buffer) {
    // A closed or moved-from reader reports ERROR_INVALID_HANDLE instead of reading.
    if (fd_ == kNoFile) return {0, false, ERROR_INVALID_HANDLE};
    DWORD n = 0;
    // ReadFile takes a DWORD length, so a larger buffer is filled at most 1 GiB at a time, and n
    // may be less than asked.
    const DWORD size = buffer.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buffer.size());
    if (ReadFile(reinterpret_cast<HANDLE>(fd_), buffer.data(), size, &n, nullptr)) return {n, false, 0};
    const DWORD error = GetLastError();
    // The writer closed its end: the end of the pipe, not a failure.
    if (error == ERROR_BROKEN_PIPE) return {0, false, 0};
    return {0, false, static_cast<int>(error)};
}

// Owns the process handle, which its destructor closes. status is filled once the child is known
// to have ended, and the pipe readers stay here until taken.
struct ChildProcess::State {
    HANDLE process = nullptr;
    DWORD pid = 0;
    std::optional<ExitStatus> status;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;

    ~State() {
        if (process != nullptr) CloseHandle(process);
    }
};

namespace {

// Closes its handle on reset or destruction. INVALID_HANDLE_VALUE from CreateFileW is stored as
// nullptr, so nullptr alone means empty.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        reset();
        h_ = std::exchange(o.h_, nullptr);
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    // Gives up ownership without closing, for handles passed on to a PipeReader.
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Quotes one argument so that the usual command-line parser of the child
// (CommandLineToArgvW and the C runtime's) gives it back unchanged.
void append_argument(std::wstring& line, const std::wstring& arg) {
    // An argument with no space, tab, newline, vertical tab or quote is copied bare. An empty one
    // falls through and becomes a pair of quotes.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += *it;
        }
    }
    line += L'"';
}

// This is an ordinal comparison that ignores case (last argument TRUE) and uses no locale rules,
// so PATH matches Path.
bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The name of one block entry; entries like "=C:=C:\x" keep their leading "=".
std::wstring_view entry_name(std::wstring_view entry) {
    // For FOO=bar the name is FOO, and an entry with no = is all name.
    const auto eq = entry.find(L'=', 1);
    return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// The shell's own environment with the command's changes, as the sorted
// Unicode block that CreateProcessW takes. Names compare without regard to
// case, as Windows does.
Result<std::wstring> environment_block(const Command& command) {
    std::vector<std::wstring> entries;
    // The block is a run of NUL-terminated strings ended by an empty one, and each string is
    // copied before the block is freed. If the block cannot be read, the child starts from only
    // the command's settings.
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    // Removed first: a variable the command sets again is given all the same.
    for (const auto& removed : command.env_removed) {
        const std::wstring wname = win32::widen(removed);
        std::erase_if(entries, [&](const std::wstring& e) { return same_name(entry_name(e), wname); });
    }
    for (const auto& [name, value] : command.env) {
        // Names must be non-empty and hold neither = nor NUL, either of which would break the
        // block's layout.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
            return make_error("the environment variable name \"" + name + "\" is not valid");
        if (value.find('\0') != std::string::npos)
            return make_error("the value of the environment variable " + name + " holds a NUL character");
        const std::wstring wname = win32::widen(name);
        // Any existing entry under the same name, in any case, is dropped, so a name set twice
        // keeps only its last value.
        std::erase_if(entries, [&](const std::wstring& e) { return same_name(entry_name(e), wname); });
        entries.push_back(wname + L"=" + win32::widen(value));
    }
    // Entries are sorted by name alone, ignoring case. stable_sort keeps the original order of
    // entries whose names compare equal.
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto na = entry_name(a), nb = entry_name(b);
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out += L'\0';
    }
    // Each entry already ends in NUL, and one more NUL closes the block. An empty block still gets
    // two NULs in total.
    if (entries.empty()) out += L'\0';
    out += L'\0';
    return out;
}

// Holds everything create needs, as built by prepare. stdio holds borrowed copies of the owned
// handles, which stay open until the Prepared is destroyed after the process has started. out_read
// and err_read are the parent's pipe ends.
struct Prepared {
    std::wstring application;  // empty: let the system search for the program
    std::wstring command_line;
    std::wstring environment;
    std::wstring cwd;
    HANDLE stdio[3] = {nullptr, nullptr, nullptr};
    Handle owned[3];  // inheritable handles made for the child
    Handle out_read, err_read;
};

Result<void> prepare(const Command& command, Prepared& p, bool allow_pipes) {
    const std::wstring program = command.program.native();
    // An empty program is reported as file-not-found before anything else is built.
    if (program.empty()) return make_error(os_error_text(ERROR_FILE_NOT_FOUND));
    // A program given with a folder is started as it is; a bare name is
    // looked up the way the system looks up a command.
    if (program.find_first_of(L"\\/:") != std::wstring::npos) p.application = program;
    // The program becomes the first, quoted word of the command line, which is where the child's
    // parser finds argv[0].
    p.command_line = L"\"" + program + L"\"";
    for (const auto& arg : command.args) {
        p.command_line += L' ';
        append_argument(p.command_line, win32::widen(arg));
    }
    auto env = environment_block(command);
    if (!env) return make_error(env.error());
    p.environment = std::move(env).value();
    // An empty cwd makes create pass nullptr, so the child starts in the shell's current folder.
    if (command.current_dir) p.cwd = command.current_dir->native();

    // These attributes are used only for the null device, which is opened directly as inheritable.
    // Pipe ends and duplicates get their inherit flag another way.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const StdioMode modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        StdioMode mode = modes[i];
        // Nothing writes to a child's input: a pipe there would only ever be
        // empty, so the child reads the null device instead.
        if (mode == StdioMode::pipe && (i == 0 || !allow_pipes)) mode = StdioMode::null_device;
        if (mode == StdioMode::null_device) {
            // The null device is opened read-only for input and write-only for the two outputs.
            p.owned[i] = Handle(CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
            if (p.owned[i].get() == nullptr) return make_error(last_os_error_text());
        } else if (mode == StdioMode::pipe) {
            HANDLE read = nullptr, write = nullptr;
            // Only the child's end is inheritable.
            if (!CreatePipe(&read, &write, nullptr, 0)) return make_error(last_os_error_text());
            (i == 1 ? p.out_read : p.err_read) = Handle(read);
            p.owned[i] = Handle(write);
            // Both ends are already owned when this is called, so if it fails, both are closed
            // along with p.
            if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                return make_error(last_os_error_text());
        } else {
            HANDLE own = GetStdHandle(std_ids[i]);
            // If the shell has no standard handle for this slot, the slot stays nullptr; the same
            // happens if duplication fails.
            if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
            HANDLE copy = nullptr;
            // An inheritable copy, whatever the shell's own handle is.
            if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS))
                p.owned[i] = Handle(copy);
        }
        p.stdio[i] = p.owned[i].get();
    }
    return {};
}

// Starts the prepared command. Only the three standard handles are
// inherited, never another inheritable handle that some thread has open.
Result<PROCESS_INFORMATION> create(Prepared& p, DWORD flags) {
    std::vector<HANDLE> inherited;
    // Each handle goes into the list once, and nullptr slots are left out.
    for (HANDLE h : p.stdio)
        if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = p.stdio[0];
    info.StartupInfo.hStdOutput = p.stdio[1];
    info.StartupInfo.hStdError = p.stdio[2];

    std::vector<unsigned char> attributes;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        // This first call only reports the size the list needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size))
            return make_error(last_os_error_text());
        if (!UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(info.lpAttributeList);
            return make_error(os_error_text(static_cast<int>(error)));
        }
        // Tells CreateProcessW that info is the extended form carrying the attribute list.
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION pi{};
    std::wstring line = p.command_line;  // CreateProcessW may write into it
    // Handles are inherited only when a list exists, so a child with no standard handles inherits
    // nothing. The environment is wide text, hence CREATE_UNICODE_ENVIRONMENT.
    const BOOL ok = CreateProcessW(p.application.empty() ? nullptr : p.application.c_str(), line.data(), nullptr,
                                   nullptr, inherited.empty() ? FALSE : TRUE, flags | CREATE_UNICODE_ENVIRONMENT,
                                   p.environment.data(), p.cwd.empty() ? nullptr : p.cwd.c_str(),
                                   &info.StartupInfo, &pi);
    // The error is saved before DeleteProcThreadAttributeList, which may change it.
    const DWORD error = GetLastError();
    if (info.lpAttributeList != nullptr) DeleteProcThreadAttributeList(info.lpAttributeList);
    if (!ok) return make_error(os_error_text(static_cast<int>(error)));
    return pi;
}

// This runs only after the process has signalled that it ended, so the code read is its final exit
// code. The first field of ExitStatus is always false here.
ExitStatus status_of(HANDLE process) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return ExitStatus{false, static_cast<int>(code)};
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

// A moved-from ChildProcess has no state and reports -1.
std::int64_t ChildProcess::pid() const { return state_ ? static_cast<std::int64_t>(state_->pid) : -1; }

std::int64_t ChildProcess::tree_root() const { return pid(); }

std::optional<PipeReader> ChildProcess::take_stdout() {
    if (!state_ || !state_->out) return std::nullopt;
    // Leaves nullopt behind, so each pipe can be taken once; later calls return nullopt.
    return std::exchange(state_->out, std::nullopt);
}

std::optional<PipeReader> ChildProcess::take_stderr() {
    if (!state_ || !state_->err) return std::nullopt;
    return std::exchange(state_->err, std::nullopt);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (!state_) return make_error(os_error_text(ERROR_INVALID_HANDLE));
    if (state_->status) return std::optional<ExitStatus>(*state_->status);
    // A zero timeout polls the process: WAIT_TIMEOUT means it is still running and gives an empty
    // optional.
    const DWORD r = WaitForSingleObject(state_->process, 0);
    if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (r != WAIT_OBJECT_0) return make_error(last_os_error_text());
    // The status is cached, so later try_wait or wait calls return it without asking the system
    // again.
    state_->status = status_of(state_->process);
    return std::optional<ExitStatus>(*state_->status);
}

Result<void> ChildProcess::kill() {
    if (!state_) return make_error(os_error_text(ERROR_INVALID_HANDLE));
    // A child whose status is already known is not terminated again, and success is returned.
    if (state_->status) return {};
    // The child exits with code 1. Its status is not recorded here; wait or try_wait reads it.
    if (!TerminateProcess(state_->process, 1)) {
        const DWORD error = GetLastError();
        // Access is denied once the process has ended: that is no error here.
        if (WaitForSingleObject(state_->process, 0) == WAIT_OBJECT_0) return {};
        return make_error(os_error_text(static_cast<int>(error)));
    }
    return {};
}

Result<ExitStatus> ChildProcess::wait() {
    if (!state_) return make_error(os_error_text(ERROR_INVALID_HANDLE));
    if (state_->status) return *state_->status;
    if (WaitForSingleObject(state_->process, INFINITE) != WAIT_OBJECT_0) return make_error(last_os_error_text());
    state_->status = status_of(state_->process);
    return *state_->status;
}

Result<ChildProcess> spawn(const Command& command) {
    Prepared p;
    if (auto r = prepare(command, p, true); !r) return make_error(r.error());
    // No console window; the child stays in the shell's job.
    auto created = create(p, CREATE_NO_WINDOW);
    if (!created) return make_error(created.error());
    // The primary thread handle is not used and is closed now, while the process handle moves into
    // State.
    CloseHandle(created->hThread);
    auto state = std::make_unique<ChildProcess::State>();
    state->process = created->hProcess;
    state->pid = created->dwProcessId;
    // release hands each pipe read end to a PipeReader, so the Prepared destructor does not close
    // it. The child's write ends close with p, leaving the pipes to the child alone.
    if (p.out_read.get() != nullptr) state->out.emplace(reinterpret_cast<NativeFile>(p.out_read.release()));
    if (p.err_read.get() != nullptr) state->err.emplace(reinterpret_cast<NativeFile>(p.err_read.release()));
    return ChildProcess(std::move(state));
}

Result<void> spawn_detached(const Command& command) {
    Prepared p;
    // allow_pipes is false here, so any stream asked to be piped goes to the null device.
    if (auto r = prepare(command, p, false); !r) return make_error(r.error());
    // Outside the job (which allows it) and without the shell's console: it
    // outlives the shell.
    auto created = create(p, CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS);
    if (!created) return make_error(created.error());
    CloseHandle(created->hThread);
    // Both handles are closed, so the child cannot be waited on or read later.
    CloseHandle(created->hProcess);
    return {};
}

}  // namespace tavrel::platform
