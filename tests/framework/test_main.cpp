/*
 * Runs the Google Test tests, or, when the first argument is --helper=NAME, runs that helper with
 * the arguments after it and returns its code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavrel::test {
int run_helper(const std::string& name, const std::vector<std::string>& args);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--helper=", 9) == 0) {
        return tavrel::test::run_helper(argv[1] + 9, std::vector<std::string>(argv + 2, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
