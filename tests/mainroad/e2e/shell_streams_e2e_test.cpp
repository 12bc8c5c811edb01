// What a real start of the shell prints on its standard error: the web
// engine's settings dump and its sandbox line only when the user has set
// logging rules of their own.
#include <gtest/gtest.h>

#include "main/loopback_port.h"
#include "shell_run.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::ShellRun;
using test::free_port;

// Lines the engine prints while it starts, when nobody keeps them off.
constexpr const char* kEngineLines[] = {"Sandboxing disabled by user.", "GL Type: ", "Init Parameters:"};

TEST(ShellStreams, TheEnginesStartDumpShowsOnlyUnderTheUsersLoggingRules) {
    struct Case {
        const char* name;
        const char* rules_variable;  // QT_LOGGING_RULES, when set
        const char* rules_file;      // QtProject/qtlogging.ini in the user's configuration folder
        bool dump_expected;
    };
    const Case cases[] = {
        {"no logging rules", nullptr, nullptr, false},
        {"rules in QT_LOGGING_RULES", "qt.qpa.xcb.debug=false", nullptr, true},
        {"rules in the user's qtlogging.ini", nullptr, "[Rules]\nqt.qpa.xcb.debug=false\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRun run;
        // Neither the test's own environment nor the machine's configuration
        // may bring rules in.
        run.withhold_env("QT_LOGGING_RULES");
        run.withhold_env("QT_LOGGING_CONF");
        const auto config = run.out() / "config";
        const auto system_config = run.out() / "system-config";
        std::filesystem::create_directories(config / "QtProject");
        std::filesystem::create_directories(system_config);
        if (c.rules_file) test::write_file(config / "QtProject" / "qtlogging.ini", c.rules_file);
        std::vector<std::pair<std::string, std::string>> env = {{"XDG_CONFIG_HOME", config.string()},
                                                                {"XDG_CONFIG_DIRS", system_config.string()},
                                                                // The engine names it when it is off.
                                                                {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
        if (c.rules_variable) env.emplace_back("QT_LOGGING_RULES", c.rules_variable);
        run.start(free_port(), env);
        ASSERT_TRUE(run.wait_for_window(60s)) << run.stderr_text();
        // The engine has started once the window shows: what it prints at its
        // start is written by then.
        run.terminate();
        EXPECT_EQ(run.wait_exit(60s), "exit code: 0");
        const std::string err = run.stderr_text();
        for (const char* line : kEngineLines)
            EXPECT_EQ(err.find(line) != std::string::npos, c.dump_expected) << line << " in:\n" << err;
    }
}

}  // namespace
}  // namespace tavrel
