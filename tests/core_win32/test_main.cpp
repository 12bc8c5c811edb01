#include <gtest/gtest.h>

#include "platform_win32/verdict.h"
#include "roles.h"

int main(int argc, char** argv) {
    core_win32::run_role_if_asked();
    testing::InitGoogleTest(&argc, argv);
    return helper::run_all_tests();
}
