#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "platform/clock.h"
#include "platform/data_folder.h"
#include "platform/display_path.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/icon_metrics.h"
#include "platform/layout_names.h"
#include "platform/os_error.h"
#include "platform/os_version.h"
#include "platform/private_dir.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "platform/shared_library.h"
#include "platform/self_process.h"
#include "platform/temp_dir.h"
#include "platform/thread.h"
#include "platform/verbatim_path.h"
#include "platform/win32/wide.h"

using namespace tavrel::platform;
namespace fs = std::filesystem;

namespace {

// Sets or removes variables for one test and puts the old values back.
class EnvScope {
public:
    void set(const wchar_t* name, const wchar_t* value) {
        remember(name);
        SetEnvironmentVariableW(name, value);
    }
    ~EnvScope() {
        for (auto& [name, value] : saved_) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    void remember(const wchar_t* name) {
        wchar_t buf[32768];
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) saved_.emplace_back(name, std::nullopt);
        else saved_.emplace_back(name, std::wstring(buf, n));
    }
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

}  // namespace

TEST(OsVersion, SystemLineNamesWindowsAndItsVersion) {
    const std::string line = os_version_text();
    EXPECT_TRUE(std::regex_match(line, std::regex("System: windows [0-9]+\\.[0-9]+\\.[0-9]+"))) << line;
}

TEST(Clock, PreciseTimeIsTheSystemTime) {
    FILETIME coarse{};
    GetSystemTimeAsFileTime(&coarse);
    const FileTime before = (FileTime(coarse.dwHighDateTime) << 32) | coarse.dwLowDateTime;
    const FileTime precise = precise_system_time();
    EXPECT_GT(precise, kUnixEpochFileTime);
    // Within a second of the coarse clock, never before it by more than its tick.
    EXPECT_LT(precise > before ? precise - before : before - precise, 10'000'000u);
}

TEST(Random, FillsEveryByteAndDiffersEachTime) {
    std::array<std::uint8_t, 64> a{}, b{};
    ASSERT_TRUE(system_random_bytes(a));
    ASSERT_TRUE(system_random_bytes(b));
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
}

TEST(TempDir, IsTheSystemsTemporaryFolder) {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    EXPECT_EQ(temp_dir().native(), std::wstring(buf, n));
    EXPECT_TRUE(fs::is_directory(temp_dir()));
}

TEST(DataFolder, LocalAppDataWhenAbsoluteElseTheProfile) {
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
        EnvScope env;
        env.set(L"LOCALAPPDATA", row.local);
        env.set(L"USERPROFILE", row.profile);
        const auto folder = user_data_folder();
        ASSERT_EQ(folder.has_value(), row.folder.has_value());
        if (folder) {
            EXPECT_EQ(folder->native(), *row.folder);
        }
    }
}

TEST(Env, AbsentEmptyTextAndNotUnicode) {
    EnvScope env;
    env.set(L"TAVREL_TEST_ABSENT", nullptr);
    env.set(L"TAVREL_TEST_EMPTY", L"");
    env.set(L"TAVREL_TEST_TEXT", L"gr\u00fc\u00df");
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    env.set(L"TAVREL_TEST_LONE", lone);
    EXPECT_FALSE(env_lookup("TAVREL_TEST_ABSENT").exists());
    EXPECT_TRUE(env_lookup("TAVREL_TEST_EMPTY").is_text());
    EXPECT_EQ(env_lookup("TAVREL_TEST_EMPTY").value, "");
    EXPECT_EQ(env_lookup("TAVREL_TEST_TEXT").value, "gr\xC3\xBC\xC3\x9F");
    const auto not_unicode = env_lookup("TAVREL_TEST_LONE");
    EXPECT_EQ(not_unicode.state, EnvValue::State::not_unicode);
    EXPECT_EQ(not_unicode.value, "a\xED\xA0\x80" "b");
}

TEST(DisplayPath, UnpairedSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(display_path(fs::path(L"C:\\ok\\\u00e9t\u00e9.log")), "C:\\ok\\\xC3\xA9t\xC3\xA9.log");
    const wchar_t bad[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xDC00), L'x', 0};
    EXPECT_EQ(display_path(fs::path(bad)), "C:\\\xEF\xBF\xBDx");
}

TEST(OsError, MessageAndNumber) {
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
    EXPECT_TRUE(exe->filename() == L"platform_win32_tests.exe") << display_path(*exe);
    const std::string folder = win32::narrow(exe->parent_path().native());
    const std::string stripped = strip_verbatim_prefix("\\\\?\\" + folder);
    EXPECT_EQ(stripped, folder);
    EXPECT_TRUE(fs::is_directory(win32::widen(stripped)));
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\app"), "\\\\server\\share\\app");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\unc\\server\\share"), "unc\\server\\share");
}

TEST(LayoutNames, WindowsLayout) {
    EXPECT_EQ(node_runtime_in_layout().native(), L"node\\node.exe");
    EXPECT_EQ((fs::path(L"C:\\app") / L".." / L".." / L".." / development_node_runtime()).native(),
              L"C:\\app\\..\\..\\..\\toolchain\\node\\node-v24.12.0-win-x64\\node.exe");
    EXPECT_EQ(control_python_in_layout().native(), L"python\\python.exe");
    EXPECT_EQ(installer_file_name().native(), L"installer.exe");
}

TEST(SelfProcess, IdentityOfTheRunningProgram) {
    EXPECT_EQ(current_process_id(), static_cast<std::int64_t>(GetCurrentProcessId()));
    EXPECT_TRUE(own_user_key().starts_with("S-1-")) << own_user_key();
    auto args = own_arguments();
    ASSERT_TRUE(args);
    ASSERT_FALSE(args->empty());
    EXPECT_TRUE(args->front().find("platform_win32_tests") != std::string::npos) << args->front();
    EXPECT_EQ(large_icon_size(), GetSystemMetrics(SM_CXICON));
}

TEST(Threads, NamesAndStackSize) {
    mark_main_thread();
    EXPECT_EQ(current_thread_name(), "main");
    std::string unnamed, named;
    std::thread([&] { unnamed = current_thread_name(); }).join();
    EXPECT_EQ(unnamed, "unnamed");
    ASSERT_TRUE(run_on_thread_and_join(8 * 1024 * 1024, [&] {
        set_thread_name("context builder thread");
        // Uses most of the 8 MiB: a default-sized thread (1 MiB) could not.
        volatile char big[6 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 1;
        named = current_thread_name();
    }));
    EXPECT_EQ(named, "context builder thread");
    EXPECT_EQ(current_thread_name(), "main");
    EXPECT_EQ(current_thread_name_view(), "main");
}

TEST(Files, AppendWholeReadAndDelete) {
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
        ASSERT_TRUE(read_regular_file(log, 1 << 20, seen));
        EXPECT_EQ(seen, "[shell] one\n");
    }
    {
        auto again = AppendFile::open(log);
        ASSERT_TRUE(again);
        const std::string big(20000, 'x');
        const std::string_view parts[] = {big, "\n"};
        ASSERT_TRUE(again->write_all(parts));
    }
    std::string all;
    ASSERT_TRUE(read_regular_file(log, 1 << 20, all));
    EXPECT_EQ(all, "[shell] one\n" + std::string(20000, 'x') + "\n") << "appended, never truncated";
    EXPECT_FALSE(read_regular_file(log, 20000, all)) << "larger than the limit";
    EXPECT_FALSE(read_regular_file(dir, 100, all)) << "a folder";
    EXPECT_FALSE(read_regular_file(L"NUL", 100, all)) << "a device";

    // A new file only; a whole one replaces another in one step.
    const fs::path temp = dir / L"crash.tmp";
    EXPECT_FALSE(write_new_file(log, "x")) << "the name is taken";
    ASSERT_TRUE(write_new_file(temp, "replaced"));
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
    EXPECT_FALSE(delete_file(log));
    EXPECT_FALSE(delete_file(dir)) << "a folder is not deleted";
    fs::remove_all(dir);
}

TEST(PrivateDir, NewFolderOfTheUserAndNewFilesOnly) {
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
    EXPECT_EQ(back, std::string("MZ\0\1", 4));
    EXPECT_FALSE(write_new_file(*dir / L"installer.exe", bytes, 0755)) << "an existing file is refused";

    EXPECT_FALSE(check_private_dir(*dir / L"installer.exe")) << "a file is no folder";
    EXPECT_FALSE(check_private_dir(*dir / L"missing"));
    fs::remove_all(*dir);
    fs::remove_all(*other);

}

#include "platform/instance_guard.h"

// The single-instance lock lives as long as its holder; the guard's folder
// is the user's alone.
TEST(InstanceGuard, LockIsExclusiveUntilReleasedAndFolderIsPrivate) {
    const fs::path folder = temp_dir() / (L"tavrel-guard-" + std::to_wstring(GetCurrentProcessId())) / L"run";
    ASSERT_TRUE(prepare_private_folder(folder)) << prepare_private_folder(folder).error();
    EXPECT_TRUE(check_own_private_folder(folder));
    const fs::path lock = folder / L"ai.tavrel.desktop.lock";
    auto first = try_take_instance_lock(lock);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());
    auto second = try_take_instance_lock(lock);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value()) << "held by a living copy";
    release_instance_lock(**first);
    auto third = try_take_instance_lock(lock);
    ASSERT_TRUE(third && third->has_value()) << "free again once released";
    release_instance_lock(**third);
    EXPECT_FALSE(check_own_private_folder(lock)) << "a file is no folder";
    EXPECT_EQ(local_socket_path_limit(), 107u);
    fs::remove_all(folder.parent_path());
}

TEST(SharedLibrary, ASystemLibrarysFunctionIsCalledAndWhatIsMissingIsNamed) {
    auto library = LoadedLibrary::load("kernel32.dll");
    ASSERT_TRUE(library) << library.error();
    auto address = library->symbol("GetCurrentProcessId");
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(reinterpret_cast<DWORD(WINAPI*)()>(*address)(), ::GetCurrentProcessId());
    auto absent = library->symbol("TavrelNoSuchFunction");
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().starts_with("the library kernel32.dll has no TavrelNoSuchFunction: ")) << absent.error();
    auto missing = LoadedLibrary::load("tavrel-missing.dll");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("the library tavrel-missing.dll cannot be loaded: ")) << missing.error();
}
