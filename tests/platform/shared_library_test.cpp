/*
 * Tests LoadedLibrary: loading a library by name through load or by file through load_file,
 * looking up a symbol, and the error text of each failure. load_file accepts only a full path and
 * refuses anything that is not a regular file. Each fixture test gets a temporary folder that is
 * removed afterwards.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tavrel::platform {
namespace {

TEST(SharedLibrary, ALoadedLibrarysFunctionIsCalled) {
    auto library = LoadedLibrary::load("libc.so.6");
    ASSERT_TRUE(library) << library.error();
    auto address = library->symbol("getpid");
    ASSERT_TRUE(address) << address.error();
    // The symbol's address is cast to getpid's own type and called; matching this process's id
    // shows the right function was found.
    EXPECT_EQ(reinterpret_cast<pid_t (*)()>(*address)(), ::getpid());
}

TEST(SharedLibrary, WhatIsMissingIsNamed) {
    auto missing = LoadedLibrary::load("libtavrel-missing.so.9");
    ASSERT_FALSE(missing);
    // Only the prefix is fixed; the rest is the loader's own message, which varies, so it is not
    // compared.
    EXPECT_TRUE(missing.error().starts_with("the library libtavrel-missing.so.9 cannot be loaded: ")) << missing.error();

    auto library = LoadedLibrary::load("libc.so.6");
    ASSERT_TRUE(library) << library.error();
    auto absent = library->symbol("tavrel_no_such_function");
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().starts_with("the library libc.so.6 has no tavrel_no_such_function: ")) << absent.error();
}

}  // namespace
}  // namespace tavrel::platform

namespace tavrel::platform {
namespace {

class LibraryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrent runs of this test program from sharing a
        // folder.
        dir_ = std::filesystem::temp_directory_path() / ("tavrel-library-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload keeps teardown from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_;
};

// By its full path the library is loaded as it is; a bare name is never
// looked up, in the current folder or anywhere else.
TEST_F(LibraryFolder, ByFullPathOnly) {
    // libc sits at this path only on some system layouts, so the test is skipped where it is
    // absent.
    const std::filesystem::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
    if (!std::filesystem::exists(libc)) GTEST_SKIP() << "no " << libc << " on this system";
    std::filesystem::copy_file(libc, dir_ / "libc-copy.so");
    auto library = LoadedLibrary::load_file(dir_ / "libc-copy.so");
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(library->file_name(), (dir_ / "libc-copy.so").string());
    EXPECT_TRUE(library->symbol("getpid"));

    const auto before = std::filesystem::current_path();
    // Running from the folder that holds the copy means a search of the current folder would find
    // it. The refusal must therefore come from the name not being a full path.
    std::filesystem::current_path(dir_);
    auto relative = LoadedLibrary::load_file("libc-copy.so");
    // The folder is restored before the assertions, so a failed assertion does not leave the
    // process inside a folder that teardown removes.
    std::filesystem::current_path(before);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "the library libc-copy.so cannot be loaded: it is not named by a full path");
}

// What is not a library fails with the reason, and a FIFO, which would hold
// the loader for ever, is not opened.
TEST_F(LibraryFolder, WhatCannotBeLoadedSaysWhy) {
    struct Case {
        const char* name;
        // Creates the case's file at the given path; for "missing" it creates nothing.
        std::function<void(const std::filesystem::path&)> make;
        std::string reason;  // the end of the error text
    };
    const Case cases[] = {
        {"missing", [](const std::filesystem::path&) {}, "No such file or directory (os error 2)"},
        {"not a library",
         [](const std::filesystem::path& path) { std::ofstream(path) << "not a library\n"; },
         "file too short"},
        {"a FIFO", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"a folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / (std::string(c.name) + ".so");
        c.make(path);
        auto library = LoadedLibrary::load_file(path);
        ASSERT_FALSE(library);
        // Every failure names the full path it was given, followed by the reason.
        EXPECT_TRUE(library.error().starts_with("the library " + path.string() + " cannot be loaded: "))
            << library.error();
        EXPECT_TRUE(library.error().ends_with(c.reason)) << library.error();
    }
}

}  // namespace
}  // namespace tavrel::platform
