#include <gtest/gtest.h>

#include "helpers.h"
#include "main/health_wait.h"
#include "main/listen_wait.h"
#include "platform/posix/port_holder.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Where the descriptors of the App Host's processes cannot be read (Node
// with a file capability is not dumpable; a security module can hide
// them), the wait cannot tell who holds the port: its probes count.
TEST(HealthWaitUnreadable, DescriptorsThatCannotBeReadDoNotFailTheWait) {
    test::TempDir out;
    auto host = test::start_fixture_host("record.mjs", out.path());
    platform::PortHolderSources hidden{.descriptors_hidden = [](pid_t) { return true; }};
    const std::int64_t root = host.child->tree_root();
    const std::uint16_t port = host.port;
    auto result = wait_for_host_health(port, 20s, [&host] { return host.child->try_wait(); }, kHealthPause,
                                       listener_gate(port, [port, root, hidden] {
                                           return platform::loopback_port_holder(port, root, hidden);
                                       }));
    EXPECT_TRUE(result.ok()) << result.error();
    test::kill_pid(host.pid);
}

}  // namespace
}  // namespace tavrel
