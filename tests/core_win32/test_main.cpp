#include <gtest/gtest.h>

#include "platform_win32/verdict.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return helper::run_all_tests();
}
