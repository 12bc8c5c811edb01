/*
 * Tests the desktop log's parts: turning a tick count into the stamp used in log names, deciding
 * which names count as run logs or crash files, pruning a logs folder to ten of each kind, and
 * appending lines through a LogHandle. TempFolder gives each fixture test a fresh folder named by
 * process id and test name and removes it at the end. The pruning tests seed day-numbered names
 * that sort by age, so the lowest days are the oldest. The log-line tests read the file back raw
 * to check exact bytes and that lines from many threads stay whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "desktoplog/log.h"
#include "platform/process_info.h"

using namespace tavrel;
namespace fs = std::filesystem;

namespace {

// Ten million ticks per second, so one tick is 100 nanoseconds.
constexpr platform::FileTime kSecond = 10'000'000;
// The tick count of the Unix epoch; the cases add whole seconds to it.
constexpr platform::FileTime kEpoch = platform::kUnixEpochFileTime;

class TempFolder : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavrel-log-" + std::to_string(platform::current_process_id()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes anything already at this path, so names() sees only this test's files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Each touched file holds the single byte x, which the unlistable-folder test reads back to
    // show the file untouched.
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    std::set<std::string> names() const {
        std::set<std::string> out;
        // Only file names go in, so results compare against plain name sets.
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        // Binary mode keeps newline bytes exactly as written.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

}  // namespace

// Times before the epoch, 0 included, give the epoch's stamp, and fractions are cut, not rounded:
// epoch + 59 s + 9,999,999 ticks is still 000059.
TEST(FormatFiletime, Cases) {
    struct Case {
        const char* name;
        platform::FileTime time;
        const char* text;
    } cases[] = {
        {"zero", 0, "19700101-000000"},
        {"just before 1970", kEpoch - 1, "19700101-000000"},
        {"1970", kEpoch, "19700101-000000"},
        {"a fraction is dropped", kEpoch + 59 * kSecond + 9'999'999, "19700101-000059"},
        {"leap day", kEpoch + 951782400ULL * kSecond, "20000229-000000"},
        {"last second of a year", kEpoch + 1704067199ULL * kSecond, "20231231-235959"},
        {"a plain time", kEpoch + 1765634400ULL * kSecond + 1234, "20251213-140000"},
        {"leap day of 2024", kEpoch + (1709164800ULL + 86399) * kSecond, "20240229-235959"},
        {"1 March 2100 (no leap day)", kEpoch + 4107542400ULL * kSecond, "21000301-000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_filetime(c.time), c.text);
    }
}

// A name passes only with the exact prefix, letter case included, and a lowercase .log ending;
// with skip_crash the run-log prefix also rejects crash names, which begin with desktop- too. The
// middle need not be a date (desktop-zzz.log passes), but the case with a raw high byte fails.
TEST(LogFileFilter, Names) {
    struct Case {
        const char* name;
        const char* prefix;
        bool skip_crash;
        bool passes;
    } cases[] = {
        {"desktop-20250101-000000.log", "desktop-", true, true},
        {"desktop-crash-20250101-000000.log", "desktop-", true, false},
        {"desktop-crash-20250101-000000.log", "desktop-crash-", false, true},
        {"desktop-20250101-000000.log", "desktop-crash-", false, false},
        {"desktop-notes.txt", "desktop-", true, false},
        {"desktop-zzz.log", "desktop-", true, true},
        {"Desktop-20250101-000000.log", "desktop-", true, false},
        {"desktop-20250101-000000.LOG", "desktop-", true, false},
        {"desktop-\xFF.log", "desktop-", true, false},
        {"other.log", "desktop-", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_file_filter(c.name, c.prefix, c.skip_crash), c.passes);
    }
}

using PruneLogs = TempFolder;

// Twelve run logs lose the two oldest and keep ten; three crash files are under ten and stay, and
// the .txt file matches no filter: 10 + 3 + 1 = 14.
TEST_F(PruneLogs, TwelveRunLogsAndThreeCrashFiles) {
    for (int i = 10; i < 22; ++i) touch("desktop-202501" + std::to_string(i) + "-000000.log");
    for (int i = 1; i <= 3; ++i) touch("desktop-crash-2025010" + std::to_string(i) + "-000000.log");
    touch("desktop-notes.txt");
    // Run logs with crash names skipped, then crash files by their own prefix, so each kind is
    // counted apart.
    prune_logs(dir_, "desktop-", true);
    prune_logs(dir_, "desktop-crash-", false);
    const auto left = names();
    EXPECT_EQ(left.size(), 14u);
    EXPECT_FALSE(left.count("desktop-20250110-000000.log"));
    EXPECT_FALSE(left.count("desktop-20250111-000000.log"));
    EXPECT_TRUE(left.count("desktop-20250112-000000.log"));
    EXPECT_TRUE(left.count("desktop-crash-20250101-000000.log"));
    EXPECT_TRUE(left.count("desktop-notes.txt"));
}

TEST_F(PruneLogs, ElevenCrashFilesLoseTheOldest) {
    for (int i = 10; i < 21; ++i) touch("desktop-crash-202501" + std::to_string(i) + "-000000.log");
    prune_logs(dir_, "desktop-", true);
    EXPECT_EQ(names().size(), 11u) << "run-log pruning never touches crash files";
    prune_logs(dir_, "desktop-crash-", false);
    // Eleven crash files lose the oldest, day 10, leaving ten.
    EXPECT_EQ(names().size(), 10u);
    EXPECT_FALSE(names().count("desktop-crash-20250110-000000.log"));
}

TEST_F(PruneLogs, OddNamesSortLastAndFoldersCountButStay) {
    // zzz sorts after every digit, so it counts as newest and is the last to go.
    touch("desktop-zzz.log");
    // A folder under a run-log name passes the filter and, with its zero date, sorts before every
    // real log.
    fs::create_directory(dir_ / "desktop-00000000-000000.log");
    for (int i = 10; i < 20; ++i) touch("desktop-202501" + std::to_string(i) + "-000000.log");
    prune_logs(dir_, "desktop-", true);
    // Twelve names: the folder sorts first; its deletion fails but counts
    // as done, so only one file goes.
    EXPECT_TRUE(names().count("desktop-00000000-000000.log"));
    EXPECT_FALSE(names().count("desktop-20250110-000000.log"));
    EXPECT_TRUE(names().count("desktop-20250111-000000.log"));
    // With day 10 gone there are eleven names; two more make thirteen, three over ten. The folder
    // again counts as the first deletion, so days 11 and 12 go.
    touch("desktop-20250120-000000.log");
    touch("desktop-20250121-000000.log");
    prune_logs(dir_, "desktop-", true);
    EXPECT_FALSE(names().count("desktop-20250111-000000.log"));
    EXPECT_FALSE(names().count("desktop-20250112-000000.log"));
    EXPECT_TRUE(names().count("desktop-20250113-000000.log"));
    EXPECT_TRUE(names().count("desktop-zzz.log"));
}

// A log that a running copy writes (marked by open_log_handle) is never
// pruned; the next oldest go in its place, so ten still remain. Twelve run
// logs, days 10 to 21, before each case.
TEST_F(PruneLogs, LogsThatRunningCopiesHoldStay) {
    // Held logs stay even past the limit: with eleven held, only day 21 may go, so eleven files
    // remain.
    struct Case {
        const char* name;
        std::vector<int> held;      // days whose log is open
        std::vector<int> released;  // days whose log was open and is closed again
        // Days whose logs the prune must delete.
        std::vector<int> gone;
    } cases[] = {
        {"nothing held", {}, {}, {10, 11}},
        {"the oldest held", {10}, {}, {11, 12}},
        {"the two oldest held", {10, 11}, {}, {12, 13}},
        {"held twice, as by two starts within one second", {10, 10}, {}, {11, 12}},
        {"a newer one held", {15}, {}, {10, 11}},
        {"a closed log is pruned again", {}, {10}, {10, 11}},
        {"more held than may stay", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {}, {21}},
    };
    const auto log_name = [](int day) { return "desktop-202501" + std::to_string(day) + "-000000.log"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, as each case deletes different files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (int day = 10; day < 22; ++day) touch(log_name(day));
        std::vector<LogHandle> open;
        // These handles live until the case ends, so their logs are held while the prune runs.
        for (int day : c.held) open.push_back(open_log_handle(dir_ / log_name(day)));
        // The temporary handle is destroyed at the end of the statement, so this log is released
        // again before the prune.
        for (int day : c.released) (void)open_log_handle(dir_ / log_name(day));
        prune_logs(dir_, "desktop-", true);
        std::set<std::string> expected;
        for (int day = 10; day < 22; ++day)
            if (std::find(c.gone.begin(), c.gone.end(), day) == c.gone.end()) expected.insert(log_name(day));
        EXPECT_EQ(names(), expected);
        // The copies still write to the files they hold.
        for (std::size_t i = 0; i < open.size(); ++i) log_line(open[i], "shell", "still here");
        // Each held log still receives its line after the prune, so the handle and the file on
        // disk stayed together.
        for (int day : c.held) EXPECT_NE(read(dir_ / log_name(day)).find("[shell] still here\n"), std::string::npos);
    }
}

// A folder that cannot be listed is passed over: nothing is made, and a
// file standing where the folder should be is left as it is.
TEST_F(PruneLogs, FolderThatCannotBeListedIsLeftAlone) {
    // A missing folder throws nothing and is not created.
    EXPECT_NO_THROW(prune_logs(dir_ / "missing", "desktop-", true));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    touch("desktop-20250101-000000.log");
    // A file passed in place of the folder is neither deleted nor changed.
    EXPECT_NO_THROW(prune_logs(dir_ / "desktop-20250101-000000.log", "desktop-", true));
    EXPECT_EQ(read(dir_ / "desktop-20250101-000000.log"), "x");
    EXPECT_EQ(names(), std::set<std::string>{"desktop-20250101-000000.log"});
}

using LogLine = TempFolder;

TEST_F(LogLine, EntryFormatAndAppending) {
    const auto path = dir_ / "desktop-x.log";
    // Text from an earlier run shows that the handle appends and never truncates.
    std::ofstream(path, std::ios::binary) << "[shell] earlier run\n";
    {
        auto handle = open_log_handle(path);
        log_line(handle, "shell", "first");
        // An embedded newline is written as it is, so one entry can span two lines.
        log_line(handle, "host", "two\nlines");
        // An empty message still gets its tag, a space and the newline.
        log_line(handle, "host", "");
        // Reaches the file before log_line returns: no buffer.
        EXPECT_EQ(read(path), "[shell] earlier run\n[shell] first\n[host] two\nlines\n[host] \n");
    }
}

TEST_F(LogLine, WithoutAFileEveryLineIsDropped) {
    // The parent folder is missing and not created, so this handle holds no file.
    auto handle = open_log_handle(dir_ / "missing-folder" / "desktop-x.log");
    log_line(handle, "shell", "lost");
    // A null handle is taken the same way, without a throw.
    log_line(nullptr, "shell", "lost too");
    EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

TEST_F(LogLine, EntriesFromManyThreadsNeverMix) {
    const auto path = dir_ / "desktop-x.log";
    auto handle = open_log_handle(path);
    constexpr int kThreads = 6, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Long enough that a torn write would show.
            const std::string body(3000 + t * 500, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log_line(handle, "host", body);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(read(path));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.starts_with("[host] ")) << count;
        const std::string body = line.substr(7);
        // Thread t writes 3000 + 500t copies of 'a' + t: a line of c, from thread 2, must be 4000
        // bytes long.
        ASSERT_EQ(body.size(), 3000u + (body[0] - 'a') * 500u) << count;
        // Every byte equals the first, so no other thread's text got into the line.
        ASSERT_EQ(std::count(body.begin(), body.end(), body[0]), static_cast<long>(body.size())) << count;
        ++count;
    }
    // 6 × 2000 = 12,000 lines, so none was lost or merged.
    EXPECT_EQ(count, kThreads * kLines);
}

// Two threads taking turns at the lock, over and over: neither is ever left
// asleep once the other has let go (the App Host's two output threads, for
// one, log only now and then).
TEST_F(LogLine, AWaitingThreadIsAlwaysWoken) {
    auto handle = open_log_handle(dir_ / "desktop-x.log");
    constexpr int kRounds = 300, kLines = 20;
    for (int round = 0; round < kRounds; ++round) {
        auto writer = [&handle] {
            for (int i = 0; i < kLines; ++i) log_line(handle, "host", std::string(200, 'w'));
        };
        // std::launch::async gives each writer its own thread, so both contend for the lock at the
        // same time.
        auto first = std::async(std::launch::async, writer);
        auto second = std::async(std::launch::async, writer);
        for (auto* done : {&first, &second}) {
            // Thirty seconds is far more than twenty short lines need.
            if (done->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "a thread still waits for the log's lock in round " << round;
                // The stuck thread can never end: leave it and the process.
                std::_Exit(1);
            }
        }
    }
    const std::string text = read(dir_ / "desktop-x.log");
    // Each round adds 2 × 20 lines, so 300 rounds make 12,000 newlines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kRounds * kLines);
}

// Before a desktop log is set, desktop_log is null and current_log tests false.
TEST(CurrentLog, NothingBeforeTheDesktopLogIsSet) {
    EXPECT_EQ(desktop_log(), nullptr);
    EXPECT_FALSE(current_log());
}
