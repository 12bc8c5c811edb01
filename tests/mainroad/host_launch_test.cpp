/*
 * Tests how the App Host's files are found and how the command that starts it is built. The first
 * test builds layouts step by step in a temporary folder and checks each error text and chosen
 * path. The other two build a HostLaunch and compare the command's program, arguments, stdio modes
 * and environment. They compare the environment as a map, so the order of the variables does not
 * matter.
 */
#include <gtest/gtest.h>

#include <map>

#include "helpers.h"
#include "main/host_launch.h"
#include "platform/display_path.h"
#include "platform/layout_names.h"
#include "platform/path_text.h"

namespace tavrel {
namespace {

TEST(LocateHostFiles, HostFolderBesideOrAboveTheRoot) {
    test::TempDir dir;
    const auto root = dir.path() / "root";
    std::filesystem::create_directories(root);

    // With neither layout present, the error names the entry in the place beside the root, reached
    // through "..".
    auto missing = locate_host_files(root);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "the App Host entry is missing at " +
                                   platform::display_path(root / ".." / "host" / "server" / "index.mjs"));

    // The development layout: host/ beside the root, reached through "..".
    test::write_file(dir.path() / "host" / "server" / "index.mjs", "");
    // The entry alone is not enough: without dist the error also says how to build the UI.
    auto no_dist = locate_host_files(root);
    ASSERT_FALSE(no_dist.ok());
    EXPECT_EQ(no_dist.error(), "the built UI is missing at " + platform::display_path(root / ".." / "host" / "dist") +
                                   "; run \"npm --prefix host run build\"");

    std::filesystem::create_directories(dir.path() / "host" / "dist");
    auto beside = locate_host_files(root);
    ASSERT_TRUE(beside.ok()) << beside.error();
    EXPECT_EQ(beside->host_dir, root / ".." / "host");

    // Now both layouts exist, and the host/ inside the root is chosen over the one beside it.
    test::write_file(root / "host" / "server" / "index.mjs", "");
    std::filesystem::create_directories(root / "host" / "dist");
    auto inside = locate_host_files(root);
    ASSERT_TRUE(inside.ok()) << inside.error();
    EXPECT_EQ(inside->host_dir, root / "host");
    EXPECT_EQ(inside->entry, root / "host" / "server" / "index.mjs");
    EXPECT_EQ(inside->dist, root / "host" / "dist");
}

// A map built from a range keeps the first value of a repeated name, so a duplicate variable in
// the command would go unseen here.
std::map<std::string, std::string> env_of(const platform::Command& command) {
    return {command.env.begin(), command.env.end()};
}

TEST(HostCommand, FullEnvironmentTable) {
    test::TempDir dir;
    const auto root = dir.path();
    // These control files exist in this layout and TAVREL_CONTROL_DIR is expected below; in the
    // next test, without them, it is absent.
    test::write_file(root / "control" / platform::control_python_in_layout(), "");
    test::write_file(root / "control" / "tavrel.py", "");
    HostLaunch launch{
        .root = root,
        .files = {.host_dir = root / "host", .entry = root / "host" / "server" / "index.mjs", .dist = root / "host" / "dist"},
        .node = root / platform::node_runtime_in_layout(),
        .port = 50123,
        .shutdown_token = std::string(64, 'c'),
        .app_version = "0.2.19",
        .port_notice = "busy:47831:50123:terminal",
        .server_url = "http://127.0.0.1:9999",
        .bridge = BridgeEndpoint{.address = "http://127.0.0.1:40000", .token = std::string(64, 'd')},
    };
    // Node runs the entry as its only argument from host_dir, with stdin from the null device and
    // both outputs shared with the shell.
    const auto command = host_command(launch);
    EXPECT_EQ(command.program, launch.node);
    EXPECT_EQ(command.args, std::vector<std::string>{platform::path_to_utf8(launch.files.entry)});
    EXPECT_EQ(command.current_dir, launch.files.host_dir);
    EXPECT_EQ(command.stdin_mode, platform::StdioMode::null_device);
    EXPECT_EQ(command.stdout_mode, platform::StdioMode::inherit);
    EXPECT_EQ(command.stderr_mode, platform::StdioMode::inherit);
    const std::map<std::string, std::string> expected = {
        {"TAVREL_PORT", "50123"},
        {"TAVREL_DIST", platform::path_to_utf8(root / "host" / "dist")},
        {"NODE_ENV", "production"},
        {"TAVREL_PACKAGED", "1"},
        {"TAVREL_REAL_ENGINE", "1"},
        {"TAVREL_EXIT_WITH_PARENT", "1"},
        {"TAVREL_BIND", "127.0.0.1"},
        {"TAVREL_SHUTDOWN_TOKEN", std::string(64, 'c')},
        {"TAVREL_NO_ACQUIRE", "1"},
        {"TAVREL_CONTROL_DIR", platform::path_to_utf8(root / "control")},
        {"TAVREL_PORT_NOTICE", "busy:47831:50123:terminal"},
        {"TAVREL_SERVER_URL", "http://127.0.0.1:9999"},
        {"TAVREL_UI_MODE", "window"},
        {"TAVREL_APP_VERSION", "0.2.19"},
        {"TAVREL_SHELL_BRIDGE", "http://127.0.0.1:40000"},
        {"TAVREL_SHELL_TOKEN", std::string(64, 'd')},
    };
    // The whole map is compared, so an extra or a missing variable among the sixteen fails too.
    EXPECT_EQ(env_of(command), expected);
}

TEST(HostCommand, OptionalVariablesOnlyWhenPresent) {
    test::TempDir dir;
    HostLaunch launch{.root = dir.path(), .port = 47831, .shutdown_token = "t", .app_version = "0.2.19"};
    const auto env = env_of(host_command(launch));
    for (const char* name : {"TAVREL_CONTROL_DIR", "TAVREL_PORT_NOTICE", "TAVREL_SERVER_URL", "TAVREL_SHELL_BRIDGE",
                             "TAVREL_SHELL_TOKEN"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(env.count(name), 0u);
    }
    EXPECT_EQ(env.at("TAVREL_APP_VERSION"), "0.2.19");
    EXPECT_EQ(env.at("TAVREL_NO_ACQUIRE"), "1");
    // The 16 variables of the full table, less the five optional ones checked absent above, leave
    // 11.
    EXPECT_EQ(env.size(), 11u);
}

}  // namespace
}  // namespace tavrel
