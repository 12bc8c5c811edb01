// The test binary doubles as its own helper child: `--helper=NAME` runs one
// of the helpers below instead of the tests.
#include <gtest/gtest.h>

#include <string_view>

#include "helpers.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--helper=")) return tavrel::test::run_helper(arg.substr(9), argc - i - 1, argv + i + 1);
    }
    tavrel::test::remember_self(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
