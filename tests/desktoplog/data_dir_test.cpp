#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "desktoplog/data_dir.h"
#include "desktoplog/prefs.h"
#include "platform/temp_dir.h"

namespace {

// Sets the three variables of the data folder for one case and restores
// them afterwards.
class DataDirEnv {
public:
    DataDirEnv() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~DataDirEnv() {
        for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i]);
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }

    static constexpr const char* kNames[] = {"TAVREL_DESKTOP_DATA_DIR", "XDG_DATA_HOME", "HOME"};

private:
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST(DataDir, FirstRuleThatApplies) {
    DataDirEnv guard;
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        O data_dir, xdg, home;
        std::filesystem::path expected;
    } cases[] = {
        {"own variable as it is", "/srv/tavrel-data", "/xdg", "/home/u", "/srv/tavrel-data"},
        {"own variable, even empty", "", "/xdg", "/home/u", ""},
        {"absolute XDG_DATA_HOME", std::nullopt, "/xdg", "/home/u", "/xdg/Tavrel"},
        {"relative XDG_DATA_HOME passed over", std::nullopt, "xdg", "/home/u", "/home/u/.local/share/Tavrel"},
        {"empty XDG_DATA_HOME passed over", std::nullopt, "", "/home/u", "/home/u/.local/share/Tavrel"},
        {"HOME", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Tavrel"},
        {"relative HOME passed over", std::nullopt, std::nullopt, "home/u", tavrel::platform::temp_dir() / "Tavrel"},
        {"empty HOME passed over", std::nullopt, std::nullopt, "", tavrel::platform::temp_dir() / "Tavrel"},
        {"relative XDG_DATA_HOME and HOME", std::nullopt, "xdg", ".", tavrel::platform::temp_dir() / "Tavrel"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, tavrel::platform::temp_dir() / "Tavrel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataDirEnv::set("TAVREL_DESKTOP_DATA_DIR", c.data_dir);
        DataDirEnv::set("XDG_DATA_HOME", c.xdg);
        DataDirEnv::set("HOME", c.home);
        EXPECT_EQ(tavrel::data_dir(), c.expected);
        EXPECT_EQ(tavrel::logs_dir(), c.expected / "logs");
    }
}

TEST(DataDir, PreferencesFileLiesDirectlyInTheDataFolder) {
    DataDirEnv guard;
    const auto dir = std::filesystem::temp_directory_path() / ("tavrel-prefs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DataDirEnv::set("TAVREL_DESKTOP_DATA_DIR", dir.string());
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
