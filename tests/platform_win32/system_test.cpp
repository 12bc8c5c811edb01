/*
 * Checks the Windows platform layer against the live system: version text, clock, random bytes,
 * environment and path text, the temp and data folders, file writing and deleting, private
 * folders, the instance lock, named-pipe peer checks, the manifest and library loading. Tests that
 * make files work in a folder under temp_dir() named after the process id and remove it at the
 * end. Tests that need a second process start this same executable through helper::spawn_retrying
 * with a --helper mode and hold a helper::EndsChild while they talk to it.
 */
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "env_scope.h"
#include "helper.h"
#include "support/eventually.h"
#include "platform/clock.h"
#include "platform/data_folder.h"
#include "platform/display_path.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/icon_metrics.h"
#include "platform/layout_names.h"
#include "platform/os_error.h"
#include "platform/os_version.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/private_dir.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "platform/shared_library.h"
#include "platform/self_process.h"
#include "platform/temp_dir.h"
#include "platform/thread.h"
#include "platform/verbatim_path.h"
#include "platform/win32/pipe_peer.h"
#include "platform/win32/wide.h"

using namespace tavrel::platform;
namespace fs = std::filesystem;

using helper::EnvScope;

TEST(OsVersion, SystemLineNamesWindowsAndItsVersion) {
    // regex_match must match the whole text, so any text before "System:" or after the third
    // number fails the check.
    const std::string line = os_version_text();
    EXPECT_TRUE(std::regex_match(line, std::regex("System: windows [0-9]+\\.[0-9]+\\.[0-9]+"))) << line;
}

TEST(Clock, PreciseTimeIsTheSystemTime) {
    FILETIME coarse{};
    GetSystemTimeAsFileTime(&coarse);
    // FILETIME holds a count of 100-ns ticks split into two 32-bit halves. The high half is
    // widened to FileTime before the shift by 32, because shifting a 32-bit DWORD by 32 is
    // undefined.
    const FileTime before = (FileTime(coarse.dwHighDateTime) << 32) | coarse.dwLowDateTime;
    const FileTime precise = precise_system_time();
    // A result at or before the Unix epoch in FileTime ticks shows the call returned zero or an
    // unfilled value.
    EXPECT_GT(precise, kUnixEpochFileTime);
    // Within a second of the coarse clock, never before it by more than its tick.
    EXPECT_LT(precise > before ? precise - before : before - precise, 10'000'000u);
}

TEST(Random, FillsEveryByteAndDiffersEachTime) {
    std::array<std::uint8_t, 64> a{}, b{};
    ASSERT_TRUE(system_random_bytes(a));
    ASSERT_TRUE(system_random_bytes(b));
    // Two separate 64-byte draws are equal by chance with negligible odds, so equal arrays mean
    // the second call repeated the first or wrote nothing.
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
}

// The documented order: TMP, then TEMP, then the user's profile, each made
// a full path with a trailing backslash.
TEST(TempDir, FollowsTmpThenTempThenTheProfile) {
    // Each row gives TMP, TEMP and USERPROFILE, and nullptr unsets that variable. Every expected
    // path ends in exactly one backslash: the first row gains one, and the second keeps its own
    // without doubling it.
    const struct {
        const char* name;
        const wchar_t* tmp;  // nullptr: unset
        const wchar_t* temp;
        const wchar_t* profile;
        std::wstring expected;
    } cases[] = {
        {"TMP first", L"C:\\tavrel-tmp-Jos\u00e9", L"C:\\tavrel-temp", L"C:\\users\\u", L"C:\\tavrel-tmp-Jos\u00e9\\"},
        {"then TEMP", nullptr, L"C:\\tavrel-temp\\", L"C:\\users\\u", L"C:\\tavrel-temp\\"},
        {"then the profile", nullptr, nullptr, L"C:\\users\\u", L"C:\\users\\u\\"},
    };
    // One EnvScope serves all rows, but each iteration sets all three variables. For example, row
    // two's nullptr clears the TMP that row one set, so no row inherits a value from the row
    // before.
    EnvScope env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set(L"TMP", c.tmp);
        env.set(L"TEMP", c.temp);
        env.set(L"USERPROFILE", c.profile);
        EXPECT_EQ(temp_dir().native(), c.expected);
    }
}

// A temporary folder the system cannot name (its path is too long) gives the
// temporary folder of the Windows folder that the system names.
TEST(TempDir, LastTheWindowsFoldersOwn) {
    wchar_t windows[MAX_PATH + 1];
    // On success the call returns the length without the terminator. It returns the needed size
    // when the buffer is too small, which the two asserts rule out before the length is used to
    // build the string.
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 1);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, static_cast<UINT>(MAX_PATH));
    EnvScope env;
    // Three hundred characters after the drive exceeds MAX_PATH, so neither variable can serve.
    // The expected path is the Windows folder plus Temp, and the trailing empty part adds the
    // final separator.
    const std::wstring too_long = L"C:\\" + std::wstring(300, L'x');
    env.set(L"TMP", too_long.c_str());
    env.set(L"TEMP", too_long.c_str());
    EXPECT_EQ(temp_dir().native(), (fs::path(std::wstring(windows, n)) / L"Temp" / L"").native());
}

// Text from the rest of the program is UTF-8, whatever the ANSI code page.
TEST(PathText, Utf8TextBecomesTheSamePathAndBack) {
    // These UTF-8 bytes and the wide literal checked next spell the same path, including one
    // character outside the BMP that UTF-16 stores as a surrogate pair. The round trip must give
    // back the identical bytes.
    const std::string text = "C:\\Users\\Jos\xC3\xA9\\AppData\\\xE6\x97\xA5\xF0\x9F\x98\x80";
    const fs::path path = path_from_utf8(text);
    EXPECT_EQ(path.native(), L"C:\\Users\\Jos\u00e9\\AppData\\\u65e5\U0001F600");
    EXPECT_EQ(path_to_utf8(path), text);
    // operator/ inserts one backslash between the folder and the converted file name.
    EXPECT_EQ(path_to_utf8(path / path_from_utf8("f\xC3\xBC.log")), text + "\\f\xC3\xBC.log");
}

TEST(DataFolder, LocalAppDataWhenAbsoluteElseTheProfile) {
    // LOCALAPPDATA is used only when it is a full path, either with a drive and root or as a
    // share. A drive-relative path such as C:rel, a rooted path without a drive, and an empty
    // value all fall back to USERPROFILE plus AppData\Local. USERPROFILE itself is taken as given
    // even when relative. With neither variable set, there is no folder.
    const struct {
        const char* name;
        const wchar_t* local;    // nullptr: unset
        const wchar_t* profile;  // nullptr: unset
        std::optional<std::wstring> folder;
    } rows[] = {
        {"absolute local folder", L"C:\\Users\\a\\AppData\\Local", L"C:\\Users\\a",
         L"C:\\Users\\a\\AppData\\Local"},
        {"share", L"\\\\server\\share\\local", L"C:\\Users\\a", L"\\\\server\\share\\local"},
        {"drive-relative local folder", L"C:rel", L"C:\\Users\\a", L"C:\\Users\\a\\AppData\\Local"},
        {"rooted without drive", L"\\Users\\a", L"C:\\Users\\a", L"C:\\Users\\a\\AppData\\Local"},
        {"empty local folder", L"", L"D:\\profile", L"D:\\profile\\AppData\\Local"},
        {"profile taken as it is", nullptr, L"relative", L"relative\\AppData\\Local"},
        {"neither", nullptr, nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh EnvScope for each row starts the row from the environment as it was before the
        // loop.
        EnvScope env;
        env.set(L"LOCALAPPDATA", row.local);
        env.set(L"USERPROFILE", row.profile);
        const auto folder = user_data_folder();
        // The check on presence comes first, so a row expecting nullopt never reaches the
        // dereference of row.folder.
        ASSERT_EQ(folder.has_value(), row.folder.has_value());
        if (folder) {
            EXPECT_EQ(folder->native(), *row.folder);
        }
    }
}

TEST(Env, AbsentEmptyTextAndNotUnicode) {
    EnvScope env;
    // A nullptr value unsets the variable. An empty value is a separate state: it exists, counts
    // as text and reads back as "".
    env.set(L"TAVREL_TEST_ABSENT", nullptr);
    env.set(L"TAVREL_TEST_EMPTY", L"");
    env.set(L"TAVREL_TEST_TEXT", L"gr\u00fc\u00df");
    // The code unit 0xD800 is a high surrogate with no low one after it, so the value is not valid
    // UTF-16.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    env.set(L"TAVREL_TEST_LONE", lone);
    EXPECT_FALSE(env_lookup("TAVREL_TEST_ABSENT").exists());
    EXPECT_TRUE(env_lookup("TAVREL_TEST_EMPTY").is_text());
    EXPECT_EQ(env_lookup("TAVREL_TEST_EMPTY").value, "");
    EXPECT_EQ(env_lookup("TAVREL_TEST_TEXT").value, "gr\xC3\xBC\xC3\x9F");
    const auto not_unicode = env_lookup("TAVREL_TEST_LONE");
    EXPECT_EQ(not_unicode.state, EnvValue::State::not_unicode);
    // env_lookup marks the value not_unicode but still returns it, with the lone unit kept as
    // three bytes between a and b. The literal is split because "\x80b" would be read as one hex
    // escape.
    EXPECT_EQ(not_unicode.value, "a\xED\xA0\x80" "b");
}

TEST(DisplayPath, UnpairedSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(display_path(fs::path(L"C:\\ok\\\u00e9t\u00e9.log")), "C:\\ok\\\xC3\xA9t\xC3\xA9.log");
    // The low surrogate 0xDC00 has no high surrogate before it. display_path writes the
    // replacement character's three UTF-8 bytes in its place rather than failing, and keeps the
    // rest of the path.
    const wchar_t bad[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xDC00), L'x', 0};
    EXPECT_EQ(display_path(fs::path(bad)), "C:\\\xEF\xBF\xBDx");
}

TEST(OsError, MessageAndNumber) {
    // ERROR_FILE_NOT_FOUND is code 2. The text must hold a system message before the number
    // suffix, kept on one line with no CR or LF.
    const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_GT(text.size(), std::string(" (os error 2)").size());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The resource folder as the system may give it, with a verbatim prefix:
// the stripped text names the same existing folder.
TEST(VerbatimPath, StrippedFolderOfTheExecutableExists) {
    auto exe = own_executable();
    ASSERT_TRUE(exe) << exe.error();
    // own_executable must name this test binary itself, not a launcher or a shortened form.
    EXPECT_TRUE(exe->filename() == L"platform_win32_tests.exe") << display_path(*exe);
    const std::string folder = win32::narrow(exe->parent_path().native());
    // Adding the verbatim prefix to a real folder and stripping it again must give back the same
    // text, and the widened result must still name an existing folder.
    const std::string stripped = strip_verbatim_prefix("\\\\?\\" + folder);
    EXPECT_EQ(stripped, folder);
    EXPECT_TRUE(fs::is_directory(win32::widen(stripped)));
    // The verbatim UNC form becomes an ordinary share path that starts with two backslashes.
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\app"), "\\\\server\\share\\app");
    // Lowercase "unc" is not taken as the UNC form, so only the four-character prefix is removed.
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\unc\\server\\share"), "unc\\server\\share");
}

TEST(LayoutNames, WindowsLayout) {
    EXPECT_EQ(node_runtime_in_layout().native(), L"node\\node.exe");
    // operator/ does not normalise "..", so the three parent steps stay in the text ahead of the
    // development runtime's relative path.
    EXPECT_EQ((fs::path(L"C:\\app") / L".." / L".." / L".." / development_node_runtime()).native(),
              L"C:\\app\\..\\..\\..\\toolchain\\node\\node-v24.12.0-win-x64\\node.exe");
    EXPECT_EQ(control_python_in_layout().native(), L"python\\python.exe");
    EXPECT_EQ(installer_file_name().native(), L"installer.exe");
}

TEST(SelfProcess, IdentityOfTheRunningProgram) {
    EXPECT_EQ(current_process_id(), static_cast<std::int64_t>(GetCurrentProcessId()));
    // own_user_key gives the user's SID in its text form, which begins "S-1-".
    EXPECT_TRUE(own_user_key().starts_with("S-1-")) << own_user_key();
    auto args = own_arguments();
    ASSERT_TRUE(args);
    ASSERT_FALSE(args->empty());
    EXPECT_TRUE(args->front().find("platform_win32_tests") != std::string::npos) << args->front();
    // large_icon_size must equal the system metric for icon width.
    EXPECT_EQ(large_icon_size(), GetSystemMetrics(SM_CXICON));
}

TEST(Threads, NamesAndStackSize) {
    // "main" is reported only after mark_main_thread. A std::thread that sets no name reads back
    // "unnamed".
    mark_main_thread();
    EXPECT_EQ(current_thread_name(), "main");
    std::string unnamed, named;
    std::thread([&] { unnamed = current_thread_name(); }).join();
    EXPECT_EQ(unnamed, "unnamed");
    // The thread is given an 8 MiB stack, and run_on_thread_and_join reports whether the thread
    // ran and joined.
    ASSERT_TRUE(run_on_thread_and_join(8 * 1024 * 1024, [&] {
        set_thread_name("context builder thread");
        // Uses most of the 8 MiB: a default-sized thread (1 MiB) could not.
        volatile char big[6 * 1024 * 1024];
        // Writing the first and last bytes touches both ends of the 6 MiB array on the stack.
        // volatile keeps the compiler from dropping the array or the writes.
        big[0] = 1;
        big[sizeof big - 1] = 1;
        named = current_thread_name();
    }));
    EXPECT_EQ(named, "context builder thread");
    // A name set on another thread leaves the main thread's name unchanged, whether read as a
    // string or as a view.
    EXPECT_EQ(current_thread_name(), "main");
    EXPECT_EQ(current_thread_name_view(), "main");
}

TEST(Files, AppendWholeReadAndDelete) {
    // Naming the folder after the process id keeps runs of this suite in parallel from sharing
    // files.
    const fs::path dir = temp_dir() / (L"tavrel-files-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(dir);
    const fs::path log = dir / L"desktop-\u00e9.log";
    {
        auto file = AppendFile::open(log);
        ASSERT_TRUE(file);
        const std::string_view parts[] = {"[", "shell", "] ", "one", "\n"};
        ASSERT_TRUE(file->write_all(parts));
        // Others may read and delete the file while it is open.
        std::string seen;
        // This read happens while the AppendFile is still open, so it passes only if the open file
        // allows other readers.
        ASSERT_TRUE(read_regular_file(log, 1 << 20, seen));
        EXPECT_EQ(seen, "[shell] one\n");
    }
    {
        // Reopening must append to the 12 bytes already in the file, not truncate them.
        auto again = AppendFile::open(log);
        ASSERT_TRUE(again);
        const std::string big(20000, 'x');
        const std::string_view parts[] = {big, "\n"};
        ASSERT_TRUE(again->write_all(parts));
    }
    std::string all;
    ASSERT_TRUE(read_regular_file(log, 1 << 20, all));
    EXPECT_EQ(all, "[shell] one\n" + std::string(20000, 'x') + "\n") << "appended, never truncated";
    // The file now holds 12 + 20000 + 1 = 20013 bytes, which is more than the 20000-byte limit, so
    // the read fails.
    EXPECT_FALSE(read_regular_file(log, 20000, all)) << "larger than the limit";
    EXPECT_FALSE(read_regular_file(dir, 100, all)) << "a folder";
    // NUL is a device, not a regular file, so reading it is refused.
    EXPECT_FALSE(read_regular_file(L"NUL", 100, all)) << "a device";

    // A new file only; a whole one replaces another in one step.
    const fs::path temp = dir / L"crash.tmp";
    // write_new_file refuses a name that already exists instead of overwriting it.
    EXPECT_FALSE(write_new_file(log, "x")) << "the name is taken";
    ASSERT_TRUE(write_new_file(temp, "replaced"));
    // replace_file moves the temporary file over the log, so afterwards the temporary name is gone
    // and the log holds its content.
    ASSERT_TRUE(replace_file(temp, log));
    EXPECT_FALSE(fs::exists(temp));
    ASSERT_TRUE(read_regular_file(log, 100, all));
    EXPECT_EQ(all, "replaced");
    // A file of one's own is rewritten; a folder or a device is refused.
    ASSERT_TRUE(write_own_file(log, "own"));
    ASSERT_TRUE(read_regular_file(log, 100, all));
    EXPECT_EQ(all, "own");
    EXPECT_FALSE(write_own_file(dir, "x")) << "a folder";
    EXPECT_FALSE(write_own_file(L"NUL", "x")) << "a device";
    EXPECT_TRUE(delete_file(log));
    // The file was already deleted, so a second delete reports failure.
    EXPECT_FALSE(delete_file(log));
    EXPECT_FALSE(delete_file(dir)) << "a folder is not deleted";
    fs::remove_all(dir);
}

// A file marked in use by an open AppendFile (the log of a running copy)
// is left by delete_unused_file until every holder has closed it.
TEST(Files, DeleteUnusedFileLeavesMarkedFiles) {
    const fs::path dir = temp_dir() / (L"tavrel-unused-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(dir);
    const fs::path log = dir / L"desktop-1.log";
    std::optional<AppendFile> file = AppendFile::open(log);
    ASSERT_TRUE(file);
    // The mark, and the second copy's mark below, keep delete_unused_file from removing the file.
    ASSERT_TRUE(file->mark_in_use());
    std::optional<AppendFile> same_second = AppendFile::open(log);
    ASSERT_TRUE(same_second);
    EXPECT_TRUE(same_second->mark_in_use()) << "two copies may mark one file";
    EXPECT_EQ(delete_unused_file(log), DeleteOutcome::in_use);
    const std::string_view parts[] = {"still written\n"};
    EXPECT_TRUE(file->write_all(parts));
    std::string seen;
    ASSERT_TRUE(read_regular_file(log, 100, seen)) << "the mark lies past what readers read";
    EXPECT_EQ(seen, "still written\n");
    // Closing one holder is not enough, because the second AppendFile still marks the file.
    file.reset();
    EXPECT_EQ(delete_unused_file(log), DeleteOutcome::in_use) << "the other copy still holds it";
    same_second.reset();
    EXPECT_EQ(delete_unused_file(log), DeleteOutcome::deleted);
    EXPECT_FALSE(fs::exists(log));
    // A file that no longer exists gives failed, not deleted.
    EXPECT_EQ(delete_unused_file(log), DeleteOutcome::failed);
    EXPECT_EQ(delete_unused_file(dir), DeleteOutcome::failed) << "a folder is not deleted";
    fs::remove_all(dir);
}

TEST(PrivateDir, NewFolderOfTheUserAndNewFilesOnly) {
    // make_private_dir creates a new folder whose name begins with the prefix, and a second call
    // gives a different folder.
    auto dir = make_private_dir(temp_dir(), "tavrel-private-test-");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_TRUE(check_private_dir(*dir)) << check_private_dir(*dir).error();
    auto other = make_private_dir(temp_dir(), "tavrel-private-test-");
    ASSERT_TRUE(other);
    EXPECT_NE(*dir, *other) << "never the same folder twice";

    const std::uint8_t bytes[] = {'M', 'Z', 0, 1};
    ASSERT_TRUE(write_new_file(*dir / L"installer.exe", bytes, 0755));
    std::string back;
    ASSERT_TRUE(read_regular_file(*dir / L"installer.exe", 1 << 20, back));
    // The length 4 is required, because the embedded NUL would otherwise end the string after two
    // characters.
    EXPECT_EQ(back, std::string("MZ\0\1", 4));
    EXPECT_FALSE(write_new_file(*dir / L"installer.exe", bytes, 0755)) << "an existing file is refused";

    // check_private_dir fails for a file and for a path that does not exist.
    EXPECT_FALSE(check_private_dir(*dir / L"installer.exe")) << "a file is no folder";
    EXPECT_FALSE(check_private_dir(*dir / L"missing"));
    fs::remove_all(*dir);
    fs::remove_all(*other);

}

#include "platform/instance_guard.h"

// The single-instance lock lives as long as its holder; the guard's folder
// is the user's alone.
TEST(InstanceGuard, LockIsExclusiveUntilReleasedAndFolderIsPrivate) {
    // The lock folder sits one level below a per-process folder, and the cleanup removes that
    // parent.
    const fs::path folder = temp_dir() / (L"tavrel-guard-" + std::to_wstring(GetCurrentProcessId())) / L"run";
    ASSERT_TRUE(prepare_private_folder(folder)) << prepare_private_folder(folder).error();
    EXPECT_TRUE(check_own_private_folder(folder));
    const fs::path lock = folder / L"ai.tavrel.desktop.lock";
    // The outer result fails only when the lock cannot be tried at all. An empty inner optional
    // means another holder has it.
    auto first = try_take_instance_lock(lock);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());
    auto second = try_take_instance_lock(lock);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value()) << "held by a living copy";
    // Releasing the first holder's lock makes the next attempt succeed.
    release_instance_lock(**first);
    auto third = try_take_instance_lock(lock);
    ASSERT_TRUE(third && third->has_value()) << "free again once released";
    release_instance_lock(**third);
    EXPECT_FALSE(check_own_private_folder(lock)) << "a file is no folder";
    EXPECT_EQ(local_socket_path_limit(), 107u);
    fs::remove_all(folder.parent_path());
}

namespace {

// A pipe name of this test's own.
std::wstring test_pipe_name(const wchar_t* role) {
    // Adding the role and process id keeps the two peer tests, and parallel runs, from opening
    // each other's pipe.
    return L"\\\\.\\pipe\\tavrel-test-" + std::wstring(role) + L"-" + std::to_wstring(GetCurrentProcessId());
}

// Waits for the one byte the helper at the other end writes once connected.
bool peer_said_hello(HANDLE pipe) {
    char byte = 0;
    DWORD n = 0;
    // This is a blocking read of one byte, so it returns only after the helper writes or its end
    // closes.
    return ReadFile(pipe, &byte, 1, &n, nullptr) && n == 1;
}

}  // namespace

// The guard's local socket is a named pipe here. The running copy holds the
// server's end: its peer is the second copy, the pipe's client.
TEST(PeerCheck, TheServersEndNamesItsClient) {
    const std::wstring name = test_pipe_name(L"server");
    // The pipe is created as a single blocking byte-mode instance with 64-byte buffers, which is
    // enough for the one hello byte.
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << last_os_error_text();
    // The peer functions take the local socket as an intptr_t, so the pipe HANDLE is passed in
    // that form.
    const auto socket = reinterpret_cast<std::intptr_t>(server);
    auto unconnected = check_socket_peer_is_own_user(socket);
    ASSERT_FALSE(unconnected) << "a pipe without a client has no peer to check";
    EXPECT_TRUE(unconnected.error().starts_with("the peer cannot be checked: ")) << unconnected.error();

    auto client = helper::spawn_retrying({.program = helper::self_path(),
                                          .args = {"--helper=pipe-client", win32::narrow(name)},
                                          .stdout_mode = StdioMode::null_device,
                                          .stderr_mode = StdioMode::null_device});
    ASSERT_TRUE(client) << client.error();
    helper::EndsChild ends(*client);
    // If the client connects before this call, ConnectNamedPipe returns FALSE with
    // ERROR_PIPE_CONNECTED, which still counts as connected.
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) << last_os_error_text();
    // Waiting for the helper's byte ensures its end is open before the peer is asked for.
    ASSERT_TRUE(peer_said_hello(server));
    auto peer = win32::pipe_peer_process_id(socket);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(*peer, static_cast<DWORD>(client->pid()));
    auto own = check_socket_peer_is_own_user(socket);
    EXPECT_TRUE(own) << own.error();
    auto allowed = allow_socket_peer_foreground(socket);
    EXPECT_TRUE(allowed) << allowed.error();
    // The server end is closed before the test waits for the helper's exit code.
    CloseHandle(server);
    EXPECT_EQ(client->wait()->text(), "exit code: 0");
}

// The second copy holds a client's end: its peer is the running copy, the
// pipe's server, which it lets take the foreground.
TEST(PeerCheck, AClientsEndNamesTheServer) {
    const std::wstring name = test_pipe_name(L"client");
    // The roles are reversed here: the helper creates the pipe and the test connects as the
    // client.
    auto server = helper::spawn_retrying({.program = helper::self_path(),
                                          .args = {"--helper=pipe-server", win32::narrow(name)},
                                          .stdout_mode = StdioMode::null_device,
                                          .stderr_mode = StdioMode::null_device});
    ASSERT_TRUE(server) << server.error();
    helper::EndsChild ends(*server);
    HANDLE client = INVALID_HANDLE_VALUE;
    // The pipe can be opened only once the helper has created it, so the open is retried for up to
    // 30 seconds.
    ASSERT_TRUE(tavrel::test::eventually(std::chrono::seconds(30), [&] {
        client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return client != INVALID_HANDLE_VALUE;
    })) << "the helper's pipe never appeared";
    ASSERT_TRUE(peer_said_hello(client));
    const auto socket = reinterpret_cast<std::intptr_t>(client);
    auto peer = win32::pipe_peer_process_id(socket);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(*peer, static_cast<DWORD>(server->pid()));
    auto own = check_socket_peer_is_own_user(socket);
    EXPECT_TRUE(own) << own.error();
    auto allowed = allow_socket_peer_foreground(socket);
    EXPECT_TRUE(allowed) << allowed.error();
    CloseHandle(client);
    EXPECT_EQ(server->wait()->text(), "exit code: 0");
}

// Something that is no pipe names no peer, and the checks say so.
TEST(PeerCheck, AHandleThatIsNoPipeNamesNoPeer) {
    // FILE_FLAG_DELETE_ON_CLOSE removes the file when the handle closes, so no cleanup step is
    // needed.
    const fs::path file = temp_dir() / (L"tavrel-no-pipe-" + std::to_wstring(GetCurrentProcessId()));
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const auto socket = reinterpret_cast<std::intptr_t>(handle);
    auto own = check_socket_peer_is_own_user(socket);
    ASSERT_FALSE(own);
    EXPECT_TRUE(own.error().starts_with("the peer cannot be checked: ")) << own.error();
    // The two checks report the same failure with different prefixes, which show which step could
    // not proceed.
    auto allowed = allow_socket_peer_foreground(socket);
    ASSERT_FALSE(allowed);
    EXPECT_TRUE(allowed.error().starts_with("the running copy cannot be named: ")) << allowed.error();
    CloseHandle(handle);
}

// The programs tell the system they take paths longer than MAX_PATH: the
// setting is read from the manifest the build puts in every program.
TEST(Manifest, ProgramsDeclareTheyTakeLongPaths) {
    wchar_t value[16] = {};
    SIZE_T written = 0;
    // With no flags and a null context, QueryActCtxSettingsW reads the process's own manifest
    // settings into a buffer of 16 wide characters.
    ASSERT_TRUE(QueryActCtxSettingsW(0, nullptr, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                     L"longPathAware", value, 16, &written))
        << last_os_error_text();
    EXPECT_EQ(std::wstring(value), L"true");
}

TEST(SharedLibrary, ASystemLibrarysFunctionIsCalledAndWhatIsMissingIsNamed) {
    auto library = LoadedLibrary::load("kernel32.dll");
    ASSERT_TRUE(library) << library.error();
    auto address = library->symbol("GetCurrentProcessId");
    ASSERT_TRUE(address) << address.error();
    // The found address is cast to the function's real signature and called, and it must agree
    // with the direct call.
    EXPECT_EQ(reinterpret_cast<DWORD(WINAPI*)()>(*address)(), ::GetCurrentProcessId());
    auto absent = library->symbol("TavrelNoSuchFunction");
    ASSERT_FALSE(absent);
    // A missing symbol's error names both the library and the symbol before the system's reason.
    EXPECT_TRUE(absent.error().starts_with("the library kernel32.dll has no TavrelNoSuchFunction: ")) << absent.error();
    auto missing = LoadedLibrary::load("tavrel-missing.dll");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("the library tavrel-missing.dll cannot be loaded: ")) << missing.error();
}
