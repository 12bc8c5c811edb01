#include <windows.h>

#include <gtest/gtest.h>

// The suite's own check (wine-verdicts.sh) runs these two with
// TAVREL_VERDICT_TRIAL set: one test fails and one skips in the same
// program, and the run must fail. Without the variable both pass.
namespace {

bool trial() { return GetEnvironmentVariableW(L"TAVREL_VERDICT_TRIAL", nullptr, 0) > 0; }

}  // namespace

TEST(VerdictTrial, FailsWhenAsked) { EXPECT_FALSE(trial()) << "failed on purpose"; }

TEST(VerdictTrial, SkipsWhenAsked) {
    if (trial()) GTEST_SKIP() << "skipped on purpose";
}
