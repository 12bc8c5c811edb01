/*
 * Checks the POSIX platform layer one call at a time, mostly through tables of cases run under
 * SCOPED_TRACE so that a failure names its input. Tests that change process state, such as TMPDIR
 * or the main thread's mark, put it back or leave it as later tests expect. The file test works in
 * a folder named after the process id and removes it at the end. The exit test runs the test
 * binary again as a helper child and judges it only by its standard output and its status text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper.h"
#include "platform/display_path.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/os_version.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/thread.h"

using namespace tavrel::platform;

TEST(OsVersion, KernelReleaseToVersionNumbers) {
    struct Case {
        const char* release;
        const char* version;
    } cases[] = {
        {"6.1.0-18-amd64", "6.1.0"}, {"6.18.44", "6.18.44"}, {"5.10", "5.10.0"}, {"6", "6.0.0"},
        {"4.19.0.1", "4.19.0"},      {"6.x", "6.0.0"},        {"6.1-rc1", "6.1.0"}, {"06.01.002", "6.1.2"},
        {"", ""},                    {"abc", ""},             {"-6.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(kernel_version_numbers(c.release), c.version);
    }
    EXPECT_TRUE(os_version_text().starts_with("System: linux ")) << os_version_text();
}

TEST(DisplayPath, InvalidPartsBecomeReplacementCharacters) {
    EXPECT_EQ(display_path("/tmp/ok/\xC3\xA9t\xC3\xA9.log"), "/tmp/ok/\xC3\xA9t\xC3\xA9.log");
    // Only the invalid byte 0xFF is replaced, by the three-byte replacement sequence; valid
    // multi-byte sequences pass through unchanged.
    EXPECT_EQ(display_path("/tmp/bad\xFF/x.log"), "/tmp/bad\xEF\xBF\xBD/x.log");
}

TEST(OsError, MessageAndNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(111), "Connection refused (os error 111)");
}

TEST(TempDir, FollowsTmpdir) {
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/", 1);
    EXPECT_EQ(temp_dir(), "/");
    ::setenv("TMPDIR", "/nonexistent/tavrel", 1);
    // A TMPDIR naming a folder that does not exist is ignored in favour of /tmp.
    EXPECT_EQ(temp_dir(), "/tmp");
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

TEST(Threads, NamesAndStackSize) {
    mark_main_thread();
    EXPECT_EQ(current_thread_name(), "main");
    std::string unnamed, named;
    std::thread([&] { unnamed = current_thread_name(); }).join();
    // A thread that was never named reports "unnamed", not its parent's name.
    EXPECT_EQ(unnamed, "unnamed");
    ASSERT_TRUE(run_on_thread_and_join(8 * 1024 * 1024, [&] {
        set_thread_name("context builder thread");
        // Uses most of the 8 MiB: a default-sized thread could not.
        volatile char big[6 * 1024 * 1024];
        // Touching both ends forces the whole array onto the thread's stack, and volatile keeps
        // the writes from being dropped.
        big[0] = 1;
        big[sizeof big - 1] = 1;
        named = current_thread_name();
    }));
    EXPECT_EQ(named, "context builder thread");
    EXPECT_EQ(current_thread_name(), "main");
}

// Threads that come and go (a renderer recovery, a bridge request) must not
// each leave their signal stack mapped behind them.
TEST(Threads, SignalStackIsReturnedWhenTheThreadEnds) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        stack_t seen{};
        // sigaltstack with a null new stack only reads the calling thread's current signal stack
        // into seen.
        ASSERT_TRUE(run_on_thread_and_join(0, [&] { ::sigaltstack(nullptr, &seen); }));
        ASSERT_EQ(seen.ss_flags & SS_DISABLE, 0) << "the thread had its own signal stack";
        ASSERT_NE(seen.ss_sp, nullptr);
        // errno is cleared so that the check below reads msync's own error.
        errno = 0;
        // msync fails with ENOMEM when the range is not mapped, so a failure here means the stack
        // was unmapped when the thread ended.
        EXPECT_EQ(::msync(seen.ss_sp, seen.ss_size, MS_ASYNC), -1) << "still mapped after the thread ended";
        EXPECT_EQ(errno, ENOMEM);
    }
}

// A file marked in use by an open AppendFile (the log of a running copy)
// is left; every other entry is deleted as delete_file would, and what is
// not a regular file is never opened to look at a mark.
TEST(Files, DeleteUnusedFileLeavesMarkedFiles) {
    namespace fs = std::filesystem;
    // The folder is named by process id so that concurrent runs do not share it, and any leftover
    // from an earlier run is removed first.
    const fs::path dir = temp_dir() / ("tavrel-unused-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path held = dir / "held.log";
    auto file = AppendFile::open(held);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->mark_in_use());
    auto same_second = AppendFile::open(held);
    ASSERT_TRUE(same_second);
    EXPECT_TRUE(same_second->mark_in_use()) << "two copies may mark one file";
    std::ofstream(dir / "free.log") << "x";
    // Opening a FIFO that has no writer would block, which is why a non-regular entry must not be
    // opened to read its mark.
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    // The link points at the held file, yet deleting it removes only the link and reports deleted.
    fs::create_symlink(held, dir / "link.log");
    fs::create_directory(dir / "folder.log");

    struct Case {
        const char* name;
        DeleteOutcome outcome;
        bool stays;
    } cases[] = {
        {"held.log", DeleteOutcome::in_use, true},
        {"free.log", DeleteOutcome::deleted, false},
        {"fifo.log", DeleteOutcome::deleted, false},
        {"link.log", DeleteOutcome::deleted, false},
        {"folder.log", DeleteOutcome::failed, true},
        {"missing.log", DeleteOutcome::failed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delete_unused_file(dir / c.name), c.outcome);
        // symlink_status looks at the entry itself, so a removed link counts as gone even though
        // its target stays.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), c.stays);
    }
    const std::string_view entry[] = {"still written\n"};
    EXPECT_TRUE(file->write_all(entry));
    file.reset();
    // Closing one of the two marking handles is not enough, because the mark lasts until the last
    // one closes.
    EXPECT_EQ(delete_unused_file(held), DeleteOutcome::in_use) << "the other copy still holds it";
    same_second.reset();
    EXPECT_EQ(delete_unused_file(held), DeleteOutcome::deleted);
    fs::remove_all(dir);
}

// A library that ends the process through exit meets the latest hook first,
// ahead of the exit handlers registered before it; an exit on a second
// thread meanwhile runs nothing else, and a forked copy's exit no hook.
TEST(ForeignExit, TheLatestHookRunsFirstAndASecondExitWaitsForIt) {
    struct Case {
        const char* how;
        const char* said;
        const char* status;
    } cases[] = {
        {"newest-first", "hook 3\nlibrary\n", "exit code: 3"},
        {"two-threads", "hook\n", "exit code: 5"},
        {"forked-copy", "copy 6\nhook 2\n", "exit code: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto child = spawn({.program = helper::self_path(),
                            .args = {"--helper=foreign-exit", c.how},
                            .stdout_mode = StdioMode::pipe});
        ASSERT_TRUE(child) << child.error();
        // Reads standard output until the child closes it, and only then waits for its status.
        EXPECT_EQ(child->take_stdout()->read_to_end(), c.said);
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), c.status);
    }
}
