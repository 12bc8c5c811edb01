#pragma once
// The exit code of a Windows test program as CTest judges it: 77, the skip
// code its entries declare, only when a test skipped and none failed. A
// skip can then never stand for a run that also failed.

#include <gtest/gtest.h>

namespace helper {

inline constexpr int kSkippedExitCode = 77;

inline int run_all_tests() {
    const int result = RUN_ALL_TESTS();
    const auto& run = *testing::UnitTest::GetInstance();
    if (result == 0 && run.failed_test_count() == 0 && run.skipped_test_count() > 0) return kSkippedExitCode;
    return result;
}

}  // namespace helper
