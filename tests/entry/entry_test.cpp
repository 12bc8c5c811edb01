// The process entry, the desktop log and the start-failure road, watched from
// outside: the real start runs in a child process with its own data folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <iostream>
#include <thread>

#include "platform/clock.h"
#include "platform/os_version.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/sanitizer.h"

namespace fs = std::filesystem;
using namespace tavrel::platform;

namespace {

const std::string kJobLine =
    "[tavrel] could not put the app in a job object; engines are stopped by the host and their owners instead\n";

struct Outcome {
    ExitStatus status;
    std::string out, err;
    long pid = 0;
};

std::string drain(PipeReader& pipe) { return pipe.read_to_end(); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A test name made of a probe scenario's name.
std::string case_name(std::string scenario) {
    std::replace(scenario.begin(), scenario.end(), '-', '_');
    return scenario;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Entry : public testing::Test {
protected:
    void SetUp() override {
        // Nothing of the test's own environment may switch the box off or
        // show a real one.
        ::unsetenv("TAVREL_NO_DIALOG");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // A parameterised test's name holds a "/": one folder per test, not two.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        root_ = fs::temp_directory_path() / ("tavrel-entry-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        data_ = root_ / "data";
        box_log_ = root_ / "boxes.txt";
    }
    void TearDown() override { fs::remove_all(root_); }

    Outcome run(const std::string& program, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {}) {
        Command cmd{.program = program, .args = std::move(args), .stdin_mode = StdioMode::null_device,
                    .stdout_mode = StdioMode::pipe, .stderr_mode = StdioMode::pipe};
        if (data_from_temp_) {
            // Neither the data folder nor a home: the temporary folder's is used.
            for (const char* name : {"TAVREL_DESKTOP_DATA_DIR", "XDG_DATA_HOME", "HOME"}) cmd.remove_env(name);
            cmd.set_env("TMPDIR", (root_ / "tmp").string());
        } else {
            cmd.set_env("TAVREL_DESKTOP_DATA_DIR", data_.string());
        }
        cmd.set_env("TAVREL_TEST_BOX_LOG", box_log_.string());
        for (auto& [k, v] : env) cmd.set_env(k, v);
        auto child = spawn(cmd);
        EXPECT_TRUE(child) << child.error();
        Outcome r;
        if (!child) return r;
        r.pid = child->pid();
        auto out = child->take_stdout();
        auto err = child->take_stderr();
        std::thread t([&] { r.err = drain(*err); });
        r.out = drain(*out);
        t.join();
        r.status = *child->wait();
        return r;
    }
    Outcome probe(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        return run(PROBE, std::move(args), std::move(env));
    }
    // The probe's scenario with a standard error that is full and never
    // read; its exit status, or nothing when it has hung (it is then ended).
    std::optional<ExitStatus> probe_with_full_stderr(std::vector<std::string> args) {
        args.insert(args.begin(), PROBE);
        Command cmd{.program = FULL_STDERR, .args = std::move(args), .stdin_mode = StdioMode::null_device,
                    .stdout_mode = StdioMode::null_device, .stderr_mode = StdioMode::null_device};
        cmd.set_env("TAVREL_DESKTOP_DATA_DIR", data_.string());
        cmd.set_env("TAVREL_NO_DIALOG", "1");
        auto child = spawn(cmd);
        EXPECT_TRUE(child) << child.error();
        if (!child) return std::nullopt;
        std::optional<ExitStatus> status;
        tavrel::test::eventually(std::chrono::seconds(60), [&] {
            auto s = child->try_wait();
            if (s && s->has_value()) status = **s;
            return status.has_value();
        });
        if (!status) {
            (void)child->kill();
            (void)child->wait();
        }
        return status;
    }

    fs::path logs() const { return data_ / "logs"; }
    std::set<std::string> log_names() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs(), ec)) out.insert(e.path().filename().string());
        return out;
    }
    std::vector<fs::path> files(const std::string& prefix) const {
        std::vector<fs::path> out;
        for (const auto& n : log_names())
            if (n.starts_with(prefix) && n.ends_with(".log") &&
                (prefix != "desktop-" || !n.starts_with("desktop-crash-")))
                out.push_back(logs() / n);
        return out;
    }
    std::vector<std::string> boxes() const {
        std::vector<std::string> out;
        const std::string all = read_file(box_log_);
        std::size_t start = 0;
        for (std::size_t end; (end = all.find("\n--box-end--\n", start)) != std::string::npos; start = end + 13)
            out.push_back(all.substr(start, end - start));
        return out;
    }
    std::string start_lines(long pid) const {
        return "[shell] Tavrel desktop 0.2.19 starting (pid " + std::to_string(pid) + ")\n[shell] " +
               os_version_text() + "\n";
    }

    fs::path root_, data_, box_log_;
    bool data_from_temp_ = false;
};

}  // namespace

TEST_F(Entry, WritesTheTwoStartLinesIntoThisRunsLog) {
    const Outcome r = probe({"start"});
    EXPECT_EQ(r.status.text(), "exit code: 0");
    EXPECT_EQ(r.err, "");
    const auto runs = files("desktop-");
    ASSERT_EQ(runs.size(), 1u);
    const std::string name = runs[0].filename().string();
    ASSERT_EQ(name.size(), std::string("desktop-YYYYMMDD-HHMMSS.log").size()) << name;
    EXPECT_EQ(name[16], '-');
    EXPECT_EQ(read_file(runs[0]), "[shell] Tavrel desktop 0.2.19 starting (pid " + std::to_string(r.pid) +
                                      ")\n[shell] " + os_version_text() + "\n");
}

// The shipped executable, whatever it does after the start: the log with its
// two start lines exists before the hand-over.
TEST_F(Entry, RealExecutableStartsItsLogFirst) {
    Command cmd{.program = DESKTOP, .stdin_mode = StdioMode::null_device, .stdout_mode = StdioMode::null_device,
                .stderr_mode = StdioMode::null_device};
    cmd.set_env("TAVREL_DESKTOP_DATA_DIR", data_.string());
    cmd.set_env("TAVREL_NO_DIALOG", "1");
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    std::string text;
    for (int i = 0; i < 200; ++i) {
        const auto runs = files("desktop-");
        if (!runs.empty()) text = read_file(runs[0]);
        if (std::count(text.begin(), text.end(), '\n') >= 2) break;
        if (auto s = child->try_wait(); s && s->has_value() && i > 0) {
            if (!runs.empty()) text = read_file(runs[0]);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)child->kill();
    (void)child->wait();
    EXPECT_TRUE(text.starts_with(start_lines(child->pid()))) << text;
}

TEST_F(Entry, PruningKeepsTenOfEachKindBeforeThisRunsLog) {
    fs::create_directories(logs());
    for (int i = 10; i < 22; ++i) std::ofstream(logs() / ("desktop-202401" + std::to_string(i) + "-000000.log"));
    for (int i = 1; i <= 3; ++i) std::ofstream(logs() / ("desktop-crash-2024010" + std::to_string(i) + "-000000.log"));
    std::ofstream(logs() / "desktop-notes.txt");
    ASSERT_EQ(probe({"start"}).status.text(), "exit code: 0");
    const auto names = log_names();
    EXPECT_EQ(files("desktop-").size(), 11u);
    EXPECT_EQ(files("desktop-crash-").size(), 3u);
    EXPECT_FALSE(names.count("desktop-20240110-000000.log"));
    EXPECT_FALSE(names.count("desktop-20240111-000000.log"));
    EXPECT_TRUE(names.count("desktop-20240112-000000.log"));
    EXPECT_TRUE(names.count("desktop-notes.txt"));
}

TEST_F(Entry, StartsWithinOneSecondShareTheFile) {
    // Both runs read the same start time, 0.9 s into its second: the first
    // makes the file, the second appends to it.
    const FileTime second = kUnixEpochFileTime + 1765634400ULL * 10'000'000ULL;
    const std::string start = std::to_string(second + 9'000'000);
    const Outcome first = probe({"start-at", start});
    const Outcome again = probe({"start-at", start});
    EXPECT_EQ(first.status.text(), "exit code: 0");
    EXPECT_EQ(again.status.text(), "exit code: 0");
    EXPECT_EQ(log_names(), std::set<std::string>{"desktop-20251213-140000.log"});
    EXPECT_EQ(read_file(logs() / "desktop-20251213-140000.log"), start_lines(first.pid) + start_lines(again.pid));

    // One tick into the next second is another file.
    const Outcome next = probe({"start-at", std::to_string(second + 10'000'000)});
    EXPECT_EQ(read_file(logs() / "desktop-20251213-140001.log"), start_lines(next.pid));
}

// Links planted where this run's log goes are not followed: the files they
// name keep what they held, and the run goes on without a log.
TEST_F(Entry, LinksAtTheLogsNameAreNotFollowed) {
    const std::string start = std::to_string(kUnixEpochFileTime + 1765634400ULL * 10'000'000ULL);
    const fs::path planted = logs() / "desktop-20251213-140000.log";
    struct Case {
        const char* name;
        bool dangling;
    };
    for (const Case& c : {Case{"a link to another file", false}, Case{"a link to no file yet", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "theirs");
        fs::remove_all(logs());
        fs::create_directories(logs());
        const fs::path theirs = root_ / "theirs";
        if (!c.dangling) std::ofstream(theirs) << "what they hold\n";
        fs::create_symlink(theirs, planted);
        const Outcome r = probe({"start-at", start});
        EXPECT_EQ(r.status.text(), "exit code: 0");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
        if (c.dangling) EXPECT_FALSE(fs::exists(theirs));
        else EXPECT_EQ(read_file(theirs), "what they hold\n");
    }
}

// With neither a data folder nor a home set, the data folder is the temporary
// folder's Tavrel, which another user may have made first: it is used only
// when it is this user's alone, and made so when it is not there yet.
TEST_F(Entry, DataFolderInTheTemporaryFolderIsUsedOnlyWhenPrivate) {
    data_from_temp_ = true;
    const fs::path shared = root_ / "tmp" / "Tavrel";
    enum class Planted { nothing, private_folder, open_folder, other_users_folder, link };
    struct Case {
        const char* name;
        Planted planted;
        const char* refusal;  // nullptr: the folder is used
    };
    const Case cases[] = {
        {"nothing there yet", Planted::nothing, nullptr},
        {"a private folder of this user's", Planted::private_folder, nullptr},
        {"a folder open to everyone", Planted::open_folder, "other users can write to the folder"},
        {"a folder of another user", Planted::other_users_folder, "belongs to another user"},
        {"a link to a folder", Planted::link, "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.planted == Planted::other_users_folder && ::geteuid() != 0) {
            std::cout << "skipped (needs root to make a folder of another user): " << c.name << "\n";
            continue;
        }
        fs::remove_all(root_ / "tmp");
        fs::remove_all(root_ / "elsewhere");
        fs::remove(box_log_);
        fs::create_directories(root_ / "tmp");
        switch (c.planted) {
            case Planted::nothing:
                break;
            case Planted::private_folder:
                fs::create_directory(shared);
                fs::permissions(shared, fs::perms::owner_all);
                break;
            case Planted::open_folder:
                fs::create_directory(shared);
                fs::permissions(shared, fs::perms::all);
                break;
            case Planted::other_users_folder:
                fs::create_directory(shared);
                fs::permissions(shared, fs::perms::owner_all);
                ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
                break;
            case Planted::link:
                fs::create_directories(root_ / "elsewhere");
                fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
                fs::create_directory_symlink(root_ / "elsewhere", shared);
                break;
        }
        const Outcome r = probe({"start"});
        if (c.refusal == nullptr) {
            EXPECT_EQ(r.status.text(), "exit code: 0");
            EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms::owner_all);
            EXPECT_EQ(std::distance(fs::directory_iterator(shared / "logs"), fs::directory_iterator()), 1);
            continue;
        }
        EXPECT_EQ(r.status.text(), "exit code: 1");
        EXPECT_NE(r.err.find("[tavrel] the data folder in the temporary folder cannot be used: "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        // The box gives the way out and names no log: none was written, and
        // the only path it could name lies in the folder that was refused.
        EXPECT_NE(shown[0].find("Set HOME, or TAVREL_DESKTOP_DATA_DIR, to a folder of your own"), std::string::npos)
            << shown[0];
        EXPECT_EQ(shown[0].find("Starting it again may work"), std::string::npos) << shown[0];
        EXPECT_EQ(shown[0].find("A log was saved here"), std::string::npos) << shown[0];
        EXPECT_EQ(shown[0].find((shared / "logs").string()), std::string::npos) << shown[0];
        // Nothing was written into it, through a link or otherwise.
        EXPECT_FALSE(fs::exists(shared / "logs"));
        EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "logs"));
    }
}

// An empty or relative HOME names no home: the data folder would lie below
// the current folder, which may be another user's. The temporary folder's
// data folder is used, as with no HOME at all.
TEST_F(Entry, EmptyOrRelativeHomeIsNoHome) {
    for (const char* home : {"", ".", "home/u"}) {
        SCOPED_TRACE(std::string("HOME=\"") + home + "\"");
        const fs::path cwd = root_ / "cwd", tmp = root_ / "tmp";
        fs::remove_all(cwd);
        fs::remove_all(tmp);
        fs::create_directories(cwd);
        fs::create_directories(tmp);
        Command cmd{.program = PROBE, .args = {"start"}, .current_dir = cwd, .stdin_mode = StdioMode::null_device,
                    .stdout_mode = StdioMode::null_device, .stderr_mode = StdioMode::null_device};
        for (const char* name : {"TAVREL_DESKTOP_DATA_DIR", "XDG_DATA_HOME"}) cmd.remove_env(name);
        cmd.set_env("HOME", home);
        cmd.set_env("TMPDIR", tmp.string());
        auto child = spawn(cmd);
        ASSERT_TRUE(child) << child.error();
        EXPECT_EQ(child->wait()->text(), "exit code: 0");
        EXPECT_TRUE(fs::is_empty(cwd)) << "written below the current folder";
        std::error_code ec;
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "Tavrel" / "logs", ec), fs::directory_iterator()), 1);
    }
}

// In a temporary folder that everyone may write to, without the sticky bit,
// another user can swap the data folder for a link to a folder of theirs at
// any moment. A folder checked by its name and then used by its name can be
// swapped in between; what is checked is the folder that is used, and no
// log, crash file or logs folder ever reaches theirs.
TEST_F(Entry, DataFolderSwappedAfterItsCheckIsNotFollowed) {
    data_from_temp_ = true;
    const fs::path tmp = root_ / "tmp", shared = tmp / "Tavrel", swap = tmp / "swap", theirs = root_ / "theirs";
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::all);
    fs::create_directories(theirs);
    fs::permissions(theirs, fs::perms::all);
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::owner_all);
    fs::create_directory_symlink(theirs, swap);
    // Exchanges the folder and the link again and again, each in one step.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) ::renameat2(AT_FDCWD, shared.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    int used = 0, refused = 0;
    for (int i = 0; i < 24; ++i) {
        const Outcome r = probe({"fail-start", "the swap"}, {{"TAVREL_NO_DIALOG", "1"}});
        EXPECT_EQ(r.status.text(), "exit code: 1");
        if (r.err.find("the data folder in the temporary folder cannot be used: ") != std::string::npos) {
            EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
            ++refused;
        } else {
            ++used;
        }
    }
    stop.store(true);
    swapper.join();
    std::string reached;
    for (const auto& e : fs::recursive_directory_iterator(theirs)) reached += e.path().string() + "\n";
    EXPECT_EQ(reached, "") << "in " << used << " starts that used a data folder";
    EXPECT_GT(used, 0) << "every start was refused: the test showed nothing";
    // Whatever its name now, the checked folder got every used start's log.
    const fs::path ours = fs::is_symlink(fs::symlink_status(shared)) ? swap : shared;
    std::size_t logs = 0, crash_files = 0;
    for (const auto& e : fs::directory_iterator(ours / "logs"))
        ++(e.path().filename().string().starts_with("desktop-crash-") ? crash_files : logs);
    EXPECT_GE(logs, 1u);
    EXPECT_GE(crash_files, 1u);
}

TEST_F(Entry, UnwritableLogsFolderIsSilentAndTheRunGoesOn) {
    std::ofstream(root_ / "a-file");
    data_ = root_ / "a-file" / "data";
    const Outcome r = probe({"in-job"});
    EXPECT_EQ(r.status.text(), "exit code: 0");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // A start failure then still shows its box, but names no log: none
    // could be written.
    const Outcome f = probe({"fail-start", "the Node runtime is missing"});
    EXPECT_EQ(f.status.text(), "exit code: 1");
    EXPECT_EQ(f.err, "");
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("What happened: the Node runtime is missing"), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].find("A log was saved here"), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].find((data_ / "logs").string()), std::string::npos) << shown[0];
}

TEST_F(Entry, ReportBeforeTheDesktopLogGoesToStandardErrorOnly) {
    const Outcome r = probe({"report-before-log", "too soon"});
    EXPECT_EQ(r.status.text(), "exit code: 0");
    EXPECT_EQ(r.err, "[tavrel] too soon\n");
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_TRUE(boxes().empty());
}

// A closed standard error (its reader gone) must not end the process by a
// broken-pipe signal before the report is done.
TEST_F(Entry, ReportsSurviveAStandardErrorWithoutReader) {
    Command cmd{.program = PROBE, .args = {"fail-start", "x"}, .stdin_mode = StdioMode::null_device,
                .stdout_mode = StdioMode::null_device, .stderr_mode = StdioMode::pipe};
    cmd.set_env("TAVREL_DESKTOP_DATA_DIR", data_.string());
    cmd.set_env("TAVREL_NO_DIALOG", "1");
    for (const char* scenario : {"report-before-log", "panic-unnamed"}) {
        SCOPED_TRACE(scenario);
        cmd.args = {scenario, "x"};
        auto child = spawn(cmd);
        ASSERT_TRUE(child) << child.error();
        child->take_stderr()->close();
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), std::string(scenario) == "report-before-log" ? "exit code: 0" : "signal: 6");
    }
    EXPECT_EQ(files("desktop-crash-").size(), 1u) << "the panic was still reported";
}

TEST_F(Entry, PanicBeforeTheCrashHookRunsOnlyTheDefaultHook) {
    const Outcome r = probe({"panic-before-log"});
    EXPECT_EQ(r.status.text(), "signal: 6");
    EXPECT_NE(r.err.find("too early"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(Entry, FailedStartWithALongText) {
    std::string text = "the App Host could not start: ";
    while (text.size() < 450) text += "0123456789";
    text.resize(450);
    const Outcome r = probe({"fail-start", text});
    EXPECT_EQ(r.status.text(), "exit code: 1");
    const auto crash = files("desktop-crash-");
    ASSERT_EQ(crash.size(), 1u);
    const auto runs = files("desktop-");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(read_file(runs[0]), start_lines(r.pid) + "[shell] START FAILED: " + text +
                                      "\n[shell] The crash file is " + crash[0].string() + "\n");
    const auto crash_lines = lines_of(read_file(crash[0]));
    ASSERT_EQ(crash_lines.size(), 10u);
    EXPECT_EQ(crash_lines[6], "What:     " + text);
    EXPECT_EQ(crash_lines[9], "Full log of this run: " + runs[0].string());
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0],
              "Tavrel\nTavrel could not start.\n\nTavrel's background program did not start. Security software may "
              "have blocked a file in the Tavrel folder. Allow the Tavrel folder in it (or reinstall Tavrel) and start "
              "Tavrel again.\n\nWhat happened: " +
                  text.substr(0, 400) + "\n\nA log was saved here, please send it to us:\n" + crash[0].string());
}

TEST_F(Entry, TwoReportsShowOneBox) {
    const Outcome r = probe({"report-twice", "broken"});
    EXPECT_EQ(r.status.text(), "exit code: 0");
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("What happened: broken 1\n"), std::string::npos);
    const std::string log = read_file(files("desktop-")[0]);
    EXPECT_NE(log.find("[shell] START FAILED: broken 1\n"), std::string::npos);
    EXPECT_NE(log.find("[shell] START FAILED: broken 2\n"), std::string::npos);
    EXPECT_EQ(lines_of(log).size(), 6u) << log;
}

// A crash on the thread whose own report holds the box open: that report
// can never finish, so the process must not wait for it.
TEST_F(Entry, CrashUnderItsOwnBoxStillEnds) {
    const Outcome r = probe({"crash-under-own-box", "broken"}, {{"TAVREL_TEST_BOX_SECONDS", "30"}});
    EXPECT_EQ(r.status.text(), "signal: 6") << "exit code 42: the process hung";
    EXPECT_EQ(boxes().size(), 1u);
    const std::string log = read_file(files("desktop-")[0]);
    EXPECT_NE(log.find("[shell] START FAILED: broken\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[shell] START FAILED: the app stopped unexpectedly: fatal signal SIGSEGV (11) (at an "
                       "unknown place, thread unnamed)\n"),
              std::string::npos)
        << log;
}

// Each crash file is whole: reports at once never mix their texts in it, and
// nothing but finished crash files is left in the folder.
TEST_F(Entry, ReportsAtOnceLeaveWholeCrashFiles) {
    const Outcome r = probe({"reports-at-once", "racing"}, {{"TAVREL_NO_DIALOG", "1"}});
    EXPECT_EQ(r.status.text(), "exit code: 0");
    const auto crash = files("desktop-crash-");
    ASSERT_FALSE(crash.empty());
    for (const auto& file : crash) {
        SCOPED_TRACE(file.filename().string());
        const auto lines = lines_of(read_file(file));
        ASSERT_EQ(lines.size(), 10u) << read_file(file);
        EXPECT_EQ(lines[0], "Tavrel app start failure");
        EXPECT_TRUE(lines[6].starts_with("What:     racing ")) << lines[6];
        EXPECT_TRUE(lines[7].starts_with("Meaning:  ")) << lines[7];
        EXPECT_TRUE(lines[9].starts_with("Full log of this run: ")) << lines[9];
    }
    for (const auto& name : log_names())
        EXPECT_TRUE(name.starts_with("desktop-") && name.ends_with(".log")) << "left behind: " << name;
}

// A crash file that cannot be written whole is not written at all: an empty
// or cut one would count among the ten kept and name nothing useful.
TEST_F(Entry, FailedCrashFileWriteLeavesNoFile) {
    // No file may grow past 0 blocks, so writes fail as on a full disk;
    // whoever started the shell may have left the size signal at its
    // default, which would end the shell at the first write.
    for (const char* starter : {"trap '' XFSZ; ", ""}) {
        SCOPED_TRACE(*starter ? "size signal ignored by the starter" : "size signal at its default");
        // The thread sanitizer's runtime writes a file of its own before
        // main, which the default size signal ends before any of ours runs.
        if (!*starter && tavrel::test::kThreadSanitized) continue;
        fs::remove_all(data_);
        const Outcome r = run("/bin/sh", {"-c", std::string(starter) + "ulimit -f 0; exec \"$0\" \"$@\"", PROBE,
                                          "fail-start", "the disk is full"},
                              {{"TAVREL_NO_DIALOG", "1"}});
        EXPECT_EQ(r.status.text(), "exit code: 1");
        EXPECT_TRUE(files("desktop-crash-").empty());
        for (const auto& name : log_names())
            EXPECT_TRUE(name.starts_with("desktop-") && !name.starts_with("desktop-crash-")) << "left behind: " << name;
    }
}

// Past the file-size limit only the write that crosses it is lost: the log
// keeps its lines up to there and the run goes on.
TEST_F(Entry, FileSizeLimitLosesOnlyTheLinesPastIt) {
    // 512 bytes: the start lines and the failure line fit, the crash file,
    // which holds the failure text again, does not.
    const std::string text = "the disk is full " + std::string(250, 'x');
    const Outcome r =
        run("/bin/sh", {"-c", "ulimit -f 1; exec \"$0\" \"$@\"", PROBE, "fail-start", text}, {{"TAVREL_NO_DIALOG", "1"}});
    EXPECT_EQ(r.status.text(), "exit code: 1");
    EXPECT_TRUE(files("desktop-crash-").empty());
    const auto runs = files("desktop-");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(read_file(runs[0]), start_lines(r.pid) + "[shell] START FAILED: " + text + "\n");
}

// A failed start on one thread while another thread's report shows its box:
// the process ends only once the user has closed that box.
TEST_F(Entry, FailedStartWaitsForAnotherThreadsBox) {
    const fs::path closed = root_ / "box-closed";
    Command cmd{.program = PROBE, .args = {"fail-start-under-other-box", "the second report"},
                .stdin_mode = StdioMode::null_device, .stdout_mode = StdioMode::null_device,
                .stderr_mode = StdioMode::null_device};
    cmd.set_env("TAVREL_DESKTOP_DATA_DIR", data_.string());
    cmd.set_env("TAVREL_TEST_BOX_LOG", box_log_.string());
    cmd.set_env("TAVREL_TEST_BOX_UNTIL", closed.string());
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    const auto second_reported = [&] {
        const auto runs = files("desktop-");
        return !runs.empty() && read_file(runs[0]).find("[shell] The crash file is") != std::string::npos &&
               read_file(runs[0]).find("START FAILED: the second report\n") != std::string::npos;
    };
    bool reported = false;
    for (int i = 0; i < 1500 && !reported; ++i) {
        reported = second_reported();
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reported);
    // The box is still open: the process must not end, however long we look.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        auto s = child->try_wait();
        ended = s && s->has_value();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ended) << "the process ended under an open box";
    std::ofstream(closed) << "closed";
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "exit code: 1");
    EXPECT_EQ(boxes().size(), 1u);
}

// A fatal signal inside the allocator: the line on standard error and the
// log's failure line are written before anything allocates, so they are
// there even though every later step of the report waits for ever.
// A thread that was never named (a toolkit's or the web engine's) must not
// allocate to learn that it has no name.
TEST_F(Entry, CrashInsideTheAllocatorStillLeavesItsTwoLines) {
    if (tavrel::test::kSanitized)
        GTEST_SKIP() << "the probe replaces the C allocator, which the sanitizer's runtime has replaced already";
    const struct {
        const char* thread;
        std::vector<std::string> args;
    } cases[] = {{"main", {}}, {"unnamed", {"unnamed"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        fs::remove_all(data_);
        const Outcome r = run(ALLOCATOR_CRASH_PROBE, c.args, {{"TAVREL_NO_DIALOG", "1"}});
        EXPECT_EQ(r.status.text(), "signal: 6") << "the watchdog ends the stuck report";
        EXPECT_EQ(r.err, "[tavrel] panic on thread " + std::string(c.thread) +
                             " at an unknown place: fatal signal SIGSEGV (11)\n");
        const auto runs = files("desktop-");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(read_file(runs[0]), start_lines(r.pid) +
                                          "[shell] START FAILED: the app stopped unexpectedly: fatal signal SIGSEGV "
                                          "(11) (at an unknown place, thread " +
                                          c.thread + ")\n");
    }
}

namespace {
struct FullStderrCase {
    const char* scenario;
    const char* status;
    bool crash_file;
};
void PrintTo(const FullStderrCase& c, std::ostream* os) { *os << c.scenario; }
class FullStandardError : public Entry, public testing::WithParamInterface<FullStderrCase> {};
}  // namespace

// A standard error whose reader has stopped takes nothing more: what the
// shell and its toolkit print there is dropped, and its reports, its crash
// files and the run itself go on.
TEST_P(FullStandardError, HoldsNothingUp) {
    const FullStderrCase& c = GetParam();
    const auto status = probe_with_full_stderr({c.scenario, "broken"});
    ASSERT_TRUE(status) << "the probe hung writing to its full standard error";
    EXPECT_EQ(status->text(), c.status);
    EXPECT_EQ(files("desktop-crash-").size(), c.crash_file ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Writers, FullStandardError,
                         testing::Values(FullStderrCase{"report-before-log", "exit code: 0", false},
                                         FullStderrCase{"toolkit-messages", "exit code: 0", false},
                                         FullStderrCase{"panic-unnamed", "signal: 6", true},
                                         FullStderrCase{"segv-main", "signal: 6", true}),
                         [](const auto& info) { return case_name(info.param.scenario); });

TEST_F(Entry, NoBoxWhenSwitchedOff) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
    } cases[] = {
        {"TAVREL_NO_DIALOG empty", {"fail-start", "x"}, {{"TAVREL_NO_DIALOG", ""}}},
        {"TAVREL_NO_DIALOG set", {"fail-start", "x"}, {{"TAVREL_NO_DIALOG", "0"}}},
        {"self-test switch", {"fail-start", "x", "--self-test"}, {}},
        {"self-test switch with a path", {"fail-start", "x", "--self-test=/tmp/r.json"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        const Outcome r = probe(c.args, c.env);
        EXPECT_EQ(r.status.text(), "exit code: 1");
        EXPECT_EQ(files("desktop-crash-").size(), 1u) << "the crash file is still written";
        EXPECT_TRUE(boxes().empty());
    }
}

TEST_F(Entry, ReportPrunesCrashFilesBeforeWritingItsOwn) {
    fs::create_directories(logs());
    for (int i = 10; i < 20; ++i) std::ofstream(logs() / ("desktop-crash-202401" + std::to_string(i) + "-000000.log"));
    // Ten at start: nothing pruned then. The first report makes eleven, so
    // the second must delete the oldest before it writes.
    ASSERT_EQ(probe({"report-twice", "x"}, {{"TAVREL_NO_DIALOG", "1"}}).status.text(), "exit code: 0");
    EXPECT_FALSE(fs::exists(logs() / "desktop-crash-20240110-000000.log"));
    EXPECT_TRUE(fs::exists(logs() / "desktop-crash-20240111-000000.log"));
    EXPECT_LE(files("desktop-crash-").size(), 11u);
}

namespace {
struct Crash {
    const char* scenario;
    std::string text;
    std::string what;  // the failure text, with @ for the probe's source location
    const char* name = nullptr;  // the case's name where the scenario is not enough
};
void PrintTo(const Crash& c, std::ostream* os) { *os << (c.name ? c.name : c.scenario); }
class Panics : public Entry, public testing::WithParamInterface<Crash> {};
}  // namespace

// Every kind of panic on any thread: the earlier hook's line on standard
// error, then the crash report, then the immediate end with SIGABRT.
TEST_P(Panics, ReportThenEndAtOnce) {
    const Crash& c = GetParam();
    const Outcome r = probe({c.scenario, c.text}, {{"TAVREL_NO_DIALOG", "1"}});
    EXPECT_EQ(r.status.text(), "signal: 6");
    const auto crash = files("desktop-crash-");
    ASSERT_EQ(crash.size(), 1u);
    const auto crash_lines = lines_of(read_file(crash[0]));
    ASSERT_EQ(crash_lines.size(), 10u);
    std::string what = "What:     " + c.what;
    const auto at = what.find('@');
    if (at != std::string::npos) {
        // The place is the probe's file and some line of it.
        const std::string& got = crash_lines[6];
        const std::string head = what.substr(0, at), tail = what.substr(at + 1);
        EXPECT_TRUE(got.starts_with(head)) << got;
        EXPECT_NE(got.find("tests/entry/probe.cpp:"), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with(tail)) << got;
    } else {
        EXPECT_EQ(crash_lines[6], what);
    }
    EXPECT_EQ(crash_lines[7], "Meaning:  Tavrel stopped while it was starting. Starting it again may work; if it does "
                              "not, please send us the log file named below.");
    const std::string log = read_file(files("desktop-")[0]);
    EXPECT_NE(log.find("[shell] START FAILED: the app stopped unexpectedly: "), std::string::npos) << log;
    EXPECT_NE(log.find("[shell] The crash file is " + crash[0].string() + "\n"), std::string::npos) << log;
    EXPECT_NE(r.err.find("[tavrel] panic on thread "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Panics,
    testing::Values(
        Crash{"panic-unnamed", "boom", "the app stopped unexpectedly: boom (at @, thread unnamed)"},
        Crash{"panic-named", "boom", "the app stopped unexpectedly: boom (at @, thread host output)"},
        Crash{"throw-unnamed", "", "the app stopped unexpectedly: a panic without a message (at an unknown place, thread unnamed)"},
        Crash{"throw-text-main", "bad state", "the app stopped unexpectedly: bad state (at an unknown place, thread main)"},
        Crash{"segv-main", "", "the app stopped unexpectedly: fatal signal SIGSEGV (11) (at an unknown place, thread main)"},
        Crash{"abort-unnamed", "", "the app stopped unexpectedly: fatal signal SIGABRT (6) (at an unknown place, thread unnamed)"},
        Crash{"raise-unnamed", "5", "the app stopped unexpectedly: fatal signal SIGTRAP (5) (at an unknown place, thread unnamed)", "sigtrap_unnamed"},
        Crash{"raise-unnamed", "31", "the app stopped unexpectedly: fatal signal SIGSYS (31) (at an unknown place, thread unnamed)", "sigsys_unnamed"},
        Crash{"raise-unnamed", "24", "the app stopped unexpectedly: fatal signal SIGXCPU (24) (at an unknown place, thread unnamed)", "sigxcpu_unnamed"},
        Crash{"raise-unnamed", "3", "the app stopped unexpectedly: fatal signal SIGQUIT (3) (at an unknown place, thread unnamed)", "sigquit_unnamed"},
        Crash{"raise-unnamed", "10", "the app stopped unexpectedly: fatal signal SIGUSR1 (10) (at an unknown place, thread unnamed)", "sigusr1_unnamed"},
        Crash{"raise-unnamed", "14", "the app stopped unexpectedly: fatal signal SIGALRM (14) (at an unknown place, thread unnamed)", "sigalrm_unnamed"},
        Crash{"raise-named", "12", "the app stopped unexpectedly: fatal signal SIGUSR2 (12) (at an unknown place, thread host output)", "sigusr2_named"}),
    [](const auto& info) { return case_name(info.param.name ? info.param.name : info.param.scenario); });

namespace {

// One signal sent from outside to a probe that is busy in `scenario`.
struct SentSignal {
    const char* name;
    int signo;
    const char* scenario;
    // What the crash report names; nullptr: the signal is not the crash
    // report's, and ends the probe as it would any program.
    const char* description;
    int runs = 1;
};

struct SentOutcome {
    std::string status, err, log, crash_text;
    std::size_t crash_files = 0;
    std::vector<std::string> boxes;
    long pid = 0;
};

// Starts the probe in `folder`'s own data folder, waits until it is busy,
// sends the signal and waits for the end. The box is on (a recorder).
SentOutcome send_to_busy_probe(const std::string& scenario, int signo, const fs::path& folder,
                               const std::vector<std::string>& starter = {}) {
    SentOutcome r;
    fs::create_directories(folder);
    const fs::path box_log = folder / "boxes.txt";
    Command cmd{.program = PROBE, .args = {scenario}, .stdin_mode = StdioMode::null_device,
                .stdout_mode = StdioMode::pipe, .stderr_mode = StdioMode::pipe};
    if (!starter.empty()) {
        cmd.program = starter[0];
        cmd.args.assign(starter.begin() + 1, starter.end());
        cmd.args.push_back(PROBE);
        cmd.args.push_back(scenario);
    }
    cmd.set_env("TAVREL_DESKTOP_DATA_DIR", (folder / "data").string());
    cmd.set_env("TAVREL_TEST_BOX_LOG", box_log.string());
    cmd.remove_env("TAVREL_NO_DIALOG");
    auto child = spawn(cmd);
    if (!child) {
        r.status = "not started: " + child.error();
        return r;
    }
    r.pid = child->pid();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    std::string said;
    char buffer[64];
    while (said.find("ready\n") == std::string::npos) {
        const auto got = out->read(std::span<char>(buffer));
        if (got.interrupted) continue;
        if (got.bytes == 0) break;
        said.append(buffer, got.bytes);
    }
    if (said.find("ready\n") == std::string::npos) {
        r.status = "never busy: " + said;
        (void)child->kill();
        (void)child->wait();
        return r;
    }
    ::kill(static_cast<pid_t>(r.pid), signo);
    std::thread drain_out([&out] { (void)out->read_to_end(); });
    r.err = err->read_to_end();
    drain_out.join();
    r.status = child->wait()->text();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "data" / "logs", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("desktop-crash-")) {
            ++r.crash_files;
            r.crash_text = read_file(e.path());
        } else if (name.starts_with("desktop-")) {
            r.log = read_file(e.path());
        }
    }
    const std::string all = read_file(box_log);
    for (std::size_t start = 0, end; (end = all.find("\n--box-end--\n", start)) != std::string::npos; start = end + 13)
        r.boxes.push_back(all.substr(start, end - start));
    return r;
}

// The bits of a signal mask line ("SigCgt:\t...") of /proc/PID/status.
std::uint64_t signal_mask(long pid, const std::string& field) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return 0;
}
bool in_mask(std::uint64_t mask, int signo) { return (mask >> (signo - 1)) & 1; }

}  // namespace

// Every signal whose default would end the shell, sent by another process
// while the shell is busy: its report is whole (failure line, crash file,
// box), whatever the struck thread held. A signal sent from outside often
// strikes inside the allocator with its lock held, or while the thread
// writes the log; SIGTRAP runs several times, as the fault that held the
// report there showed only in some runs. The session-end signals keep their
// own road: no crash report is theirs.
TEST_F(Entry, EverySignalSentFromOutsideLeavesItsReport) {
    const SentSignal cases[] = {
        {"SIGTRAP", SIGTRAP, "allocate-until-signalled", "fatal signal SIGTRAP (5)", 6},
        {"SIGSEGV", SIGSEGV, "allocate-until-signalled", "fatal signal SIGSEGV (11)"},
        {"SIGBUS", SIGBUS, "allocate-until-signalled", "fatal signal SIGBUS (7)"},
        {"SIGFPE", SIGFPE, "allocate-until-signalled", "fatal signal SIGFPE (8)"},
        {"SIGILL", SIGILL, "allocate-until-signalled", "fatal signal SIGILL (4)"},
        {"SIGABRT", SIGABRT, "allocate-until-signalled", "fatal signal SIGABRT (6)"},
        {"SIGSYS", SIGSYS, "allocate-until-signalled", "fatal signal SIGSYS (31)"},
        {"SIGXCPU", SIGXCPU, "allocate-until-signalled", "fatal signal SIGXCPU (24)"},
        {"SIGQUIT", SIGQUIT, "allocate-until-signalled", "fatal signal SIGQUIT (3)"},
        {"SIGUSR1", SIGUSR1, "allocate-until-signalled", "fatal signal SIGUSR1 (10)", 2},
        {"SIGUSR2", SIGUSR2, "allocate-until-signalled", "fatal signal SIGUSR2 (12)", 2},
        {"SIGALRM", SIGALRM, "allocate-until-signalled", "fatal signal SIGALRM (14)", 2},
        {"SIGSTKFLT", SIGSTKFLT, "allocate-until-signalled", "fatal signal SIGSTKFLT (16)", 2},
        {"SIGVTALRM", SIGVTALRM, "allocate-until-signalled", "fatal signal SIGVTALRM (26)", 2},
        {"SIGPROF", SIGPROF, "allocate-until-signalled", "fatal signal SIGPROF (27)", 2},
        {"SIGIO", SIGIO, "allocate-until-signalled", "fatal signal SIGIO (29)", 2},
        {"SIGPWR", SIGPWR, "allocate-until-signalled", "fatal signal SIGPWR (30)", 2},
        {"SIGRTMIN", 34, "allocate-until-signalled", "fatal signal SIGRTMIN (34)"},
        {"SIGRTMIN+1", 35, "allocate-until-signalled", "fatal signal SIGRTMIN+1 (35)"},
        {"SIGRTMAX-1", 63, "allocate-until-signalled", "fatal signal SIGRTMAX-1 (63)"},
        {"SIGRTMAX", 64, "allocate-until-signalled", "fatal signal SIGRTMAX (64)"},
        {"SIGUSR1 while the log is written", SIGUSR1, "log-until-signalled", "fatal signal SIGUSR1 (10)", 3},
        {"SIGTERM", SIGTERM, "allocate-until-signalled", nullptr},
        {"SIGINT", SIGINT, "allocate-until-signalled", nullptr},
        {"SIGHUP", SIGHUP, "allocate-until-signalled", nullptr},
    };
    struct Run {
        const SentSignal* signal;
        fs::path folder;
        SentOutcome outcome;
    };
    std::vector<Run> runs;
    for (const auto& c : cases)
        for (int i = 0; i < c.runs; ++i)
            runs.push_back({&c, root_ / ("run-" + std::to_string(runs.size())), {}});
    // A few at a time: each probe keeps a core busy until its signal comes.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < runs.size();)
                runs[i].outcome = send_to_busy_probe(runs[i].signal->scenario, runs[i].signal->signo, runs[i].folder);
        });
    for (auto& t : senders) t.join();

    for (const Run& run : runs) {
        const SentSignal& c = *run.signal;
        const SentOutcome& r = run.outcome;
        SCOPED_TRACE(std::string(c.name) + " in " + run.folder.filename().string());
        if (c.description == nullptr) {
            EXPECT_EQ(r.status, "signal: " + std::to_string(c.signo));
            EXPECT_EQ(r.crash_files, 0u);
            EXPECT_EQ(r.log.find("START FAILED"), std::string::npos) << r.log;
            EXPECT_TRUE(r.boxes.empty());
            continue;
        }
        const std::string what = "the app stopped unexpectedly: " + std::string(c.description) +
                                 " (at an unknown place, thread main)";
        EXPECT_EQ(r.status, "signal: 6");
        EXPECT_EQ(r.err, "[tavrel] panic on thread main at an unknown place: " + std::string(c.description) + "\n");
        EXPECT_EQ(r.crash_files, 1u) << "the report was held up before its crash file";
        const auto crash_lines = lines_of(r.crash_text);
        EXPECT_EQ(crash_lines.size() > 6 ? crash_lines[6] : r.crash_text, "What:     " + what);
        // A thread struck while it wrote the log never lets go of its lock:
        // the report's lines are then lost, not waited for.
        if (std::string(c.scenario) == "allocate-until-signalled") {
            EXPECT_NE(r.log.find("[shell] START FAILED: " + what + "\n"), std::string::npos) << r.log;
            EXPECT_NE(r.log.find("[shell] The crash file is "), std::string::npos) << r.log;
        }
        EXPECT_EQ(r.boxes.size(), 1u) << "the report was held up before its box";
        if (!r.boxes.empty())
            EXPECT_NE(r.boxes[0].find("What happened: " + what + "\n"), std::string::npos) << r.boxes[0];
    }
}

// A signal that whoever started the shell ignores never ended it, and still
// does not; the others are the crash report's.
TEST_F(Entry, SignalsIgnoredByTheStarterStayIgnored) {
    Command cmd{.program = "/bin/sh",
                .args = {"-c", "trap '' USR1 PROF; exec \"$0\" \"$@\"", PROBE, "allocate-until-signalled"},
                .stdin_mode = StdioMode::null_device, .stdout_mode = StdioMode::pipe,
                .stderr_mode = StdioMode::null_device};
    cmd.set_env("TAVREL_DESKTOP_DATA_DIR", data_.string());
    cmd.set_env("TAVREL_NO_DIALOG", "1");
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    std::string said;
    char buffer[64];
    while (said.find("ready\n") == std::string::npos) {
        const auto got = out->read(std::span<char>(buffer));
        if (got.bytes == 0 && !got.interrupted) break;
        said.append(buffer, got.bytes);
    }
    ASSERT_NE(said.find("ready\n"), std::string::npos) << said;
    const long pid = child->pid();
    const std::uint64_t ignored = signal_mask(pid, "SigIgn"), caught = signal_mask(pid, "SigCgt");
    for (int signo : {SIGUSR1, SIGPROF}) {
        EXPECT_TRUE(in_mask(ignored, signo)) << signo;
        EXPECT_FALSE(in_mask(caught, signo)) << signo;
    }
    for (int signo : {SIGUSR2, SIGALRM, SIGPWR, SIGTRAP}) EXPECT_TRUE(in_mask(caught, signo)) << signo;
    ::kill(static_cast<pid_t>(pid), SIGUSR2);
    (void)out->read_to_end();
    EXPECT_EQ(child->wait()->text(), "signal: 6");
    ASSERT_EQ(files("desktop-crash-").size(), 1u);
}

TEST_F(Entry, JobLineWhenTheJobCannotBeHad) {
    const Outcome without = run(NO_SUBREAPER, {PROBE, "in-job"});
    EXPECT_EQ(without.err, kJobLine);
    EXPECT_EQ(without.status.text(), "exit code: 3") << "not in a job, and the run went on";
    const std::string log = read_file(files("desktop-")[0]);
    EXPECT_EQ(log.find("job"), std::string::npos) << "nothing about the job in the log";

    const Outcome with = probe({"in-job"});
    EXPECT_EQ(with.err, "");
    EXPECT_EQ(with.status.text(), "exit code: 0");
}

TEST_F(Entry, StartedWithoutStandardErrorTheJobLineStaysOutOfTheLog) {
    // Without a standard error, the log file would be opened as descriptor 2
    // and take in what is meant for the stream.
    const Outcome r = run("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&-", NO_SUBREAPER, PROBE, "in-job"});
    EXPECT_EQ(r.status.text(), "exit code: 3");
    const std::string log = read_file(files("desktop-")[0]);
    EXPECT_EQ(lines_of(log).size(), 2u) << log;
    EXPECT_EQ(log.find("job"), std::string::npos) << log;
}

TEST_F(Entry, FailedStartEndsTheChildrenOfTheJob) {
    const Outcome r = probe({"spawn-then-fail", "x"}, {{"TAVREL_NO_DIALOG", "1"}});
    EXPECT_EQ(r.status.text(), "exit code: 1");
    const long child = std::atol(r.out.c_str());
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string s;
        gone = !std::getline(stat, s) || s.substr(s.rfind(')') + 2, 1) == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}
