/*
 * Checks where the desktop finds its data folder from the environment, and that the logs folder
 * and the preferences file sit inside it. Each case sets the program's own variable and the
 * system's two through an EnvChange, then compares data_dir and logs_dir. The preferences test
 * points the program's variable at a fresh folder and writes shell-prefs.json between calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "desktoplog/data_dir.h"
#include "desktoplog/prefs.h"
#include "platform/path_text.h"
#include "platform/process_info.h"
#include "platform/temp_dir.h"
#include "support/env_change.h"
#include "support/system_facts.h"

// The rules in order: the program's own variable, then the system's own
// data folder (its two variables, those of POSIX or of Windows), then the
// temporary folder.
TEST(DataDir, FirstRuleThatApplies) {
    // The names and values of this system's variables, POSIX or Windows, so that one table serves
    // both.
    const auto system = tavrel::test::user_data_variables();
    tavrel::test::EnvChange env;
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        O data_dir, folder, home;
        std::filesystem::path expected;
    } cases[] = {
        {"own variable as it is", "/srv/tavrel-data", system.absolute_folder, system.home, "/srv/tavrel-data"},
        {"own variable, even empty", "", system.absolute_folder, system.home, ""},
        {"absolute data folder", std::nullopt, system.absolute_folder, system.home,
         std::filesystem::path(system.absolute_folder) / "Tavrel"},
        {"relative data folder passed over", std::nullopt, system.relative_folder, system.home,
         system.home_data / "Tavrel"},
        {"empty data folder passed over", std::nullopt, "", system.home, system.home_data / "Tavrel"},
        {"home", std::nullopt, std::nullopt, system.home, system.home_data / "Tavrel"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, tavrel::platform::temp_dir() / "Tavrel"},
    };
    // Copied into a vector because the cases for passed-over homes depend on the system and are
    // appended below.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Home values this system passes over (an empty or relative HOME on
    // POSIX), alone and with a relative data folder.
    for (const std::string& home : system.homes_passed_over) {
        all.push_back({"home passed over", std::nullopt, std::nullopt, home, tavrel::platform::temp_dir() / "Tavrel"});
        all.push_back({"relative data folder and home passed over", std::nullopt, system.relative_folder, home,
                       tavrel::platform::temp_dir() / "Tavrel"});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        // Every case sets all three variables, so no value carries over from the case before.
        env.set("TAVREL_DESKTOP_DATA_DIR", c.data_dir);
        env.set(system.folder_variable, c.folder);
        env.set(system.home_variable, c.home);
        EXPECT_EQ(tavrel::data_dir(), c.expected);
        // logs_dir is the data folder plus logs even for the empty own variable, where "" / "logs"
        // gives just logs.
        EXPECT_EQ(tavrel::logs_dir(), c.expected / "logs");
    }
}

TEST(DataDir, PreferencesFileLiesDirectlyInTheDataFolder) {
    tavrel::test::EnvChange env;
    // The process id keeps runs of the test in other processes out of this folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tavrel-prefs-" + std::to_string(tavrel::platform::current_process_id()));
    std::filesystem::create_directories(dir);
    env.set("TAVREL_DESKTOP_DATA_DIR", tavrel::platform::path_to_utf8(dir));
    // No file exists yet, so the default port 0 comes back.
    EXPECT_EQ(tavrel::load_shell_prefs().port, 0) << "no file: defaults";
    std::ofstream(dir / "shell-prefs.json") << R"({"port": 4321, "tray": true, "language": "ja"})";
    auto prefs = tavrel::load_shell_prefs();
    EXPECT_EQ(prefs.port, 4321);
    EXPECT_TRUE(prefs.tray);
    EXPECT_EQ(prefs.language, "ja");
    // Read afresh at every call.
    std::ofstream(dir / "shell-prefs.json") << R"({"tray": false})";
    EXPECT_FALSE(tavrel::load_shell_prefs().tray);
    std::filesystem::remove_all(dir);
}
