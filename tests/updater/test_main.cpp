#include <gtest/gtest.h>

#include "release_fixture.h"

namespace {

// Stops the release server and removes its folder once every test ran.
class ReleaseWorldEnvironment : public testing::Environment {
public:
    void TearDown() override { tavrel::test::ReleaseWorld::stop_if_started(); }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ReleaseWorldEnvironment);
    return RUN_ALL_TESTS();
}
