#include "platform/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tavrel::platform {
namespace {

TEST(SharedLibrary, ALoadedLibrarysFunctionIsCalled) {
    auto library = LoadedLibrary::load("libc.so.6");
    ASSERT_TRUE(library) << library.error();
    auto address = library->symbol("getpid");
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(reinterpret_cast<pid_t (*)()>(*address)(), ::getpid());
}

TEST(SharedLibrary, WhatIsMissingIsNamed) {
    auto missing = LoadedLibrary::load("libtavrel-missing.so.9");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("the library libtavrel-missing.so.9 cannot be loaded: ")) << missing.error();

    auto library = LoadedLibrary::load("libc.so.6");
    ASSERT_TRUE(library) << library.error();
    auto absent = library->symbol("tavrel_no_such_function");
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().starts_with("the library libc.so.6 has no tavrel_no_such_function: ")) << absent.error();
}

}  // namespace
}  // namespace tavrel::platform
