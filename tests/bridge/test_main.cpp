/*
 * Runs the connection-flood helper, with the arguments after it, when the first argument is its
 * switch; otherwise runs the tests.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "support/connection_flood.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == tavrel::test::kConnectionFloodSwitch)
        return tavrel::test::run_connection_flood(argc - 2, argv + 2);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
