// Paths made from UTF-8 text in the core, under a user folder whose name is
// not ASCII: each must name the same folder as the system's own UTF-16.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktoplog/data_dir.h"
#include "desktoplog/log.h"
#include "main/host_launch.h"
#include "main/resource_root.h"
#include "main/self_test.h"
#include "platform_win32/env_scope.h"
#include "platform/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// "José" as UTF-8 text and as the system writes it.
const std::string kJose = "Jos\xC3\xA9";
// The same name in the UTF-16 form Windows paths use.
const std::wstring kWideJose = L"Jos\u00e9";

// The process id keeps concurrent runs apart, and the name suffix puts a non-ASCII component in
// every temporary path.
fs::path own_temp_folder(const wchar_t* name) {
    return tavrel::platform::temp_dir() / (name + std::to_wstring(GetCurrentProcessId()) + L"-" + kWideJose);
}

}  // namespace

TEST(TextPaths, DataFolderFromTheVariable) {
    helper::EnvScope env;
    env.set(L"TAVREL_DESKTOP_DATA_DIR", (L"C:\\Users\\" + kWideJose + L"\\Data").c_str());
    // The variable's value is taken as the data folder unchanged, and logs is a subfolder of it.
    EXPECT_EQ(tavrel::data_dir().native(), L"C:\\Users\\" + kWideJose + L"\\Data");
    EXPECT_EQ(tavrel::logs_dir().native(), L"C:\\Users\\" + kWideJose + L"\\Data\\logs");
}

TEST(TextPaths, OldLogsArePrunedByName) {
    const fs::path folder = own_temp_folder(L"tavrel-logs-");
    fs::create_directories(folder);
    // Twelve logs, numbered 100 to 111. The test then checks that 100 and 101 are pruned and 102
    // stays.
    for (int i = 0; i < 12; ++i)
        std::ofstream(folder / (L"desktop-" + std::to_wstring(100 + i) + L"-" + kWideJose + L".log")) << "x";
    tavrel::prune_logs(folder, "desktop-", false);
    EXPECT_FALSE(fs::exists(folder / (L"desktop-100-" + kWideJose + L".log")));
    EXPECT_FALSE(fs::exists(folder / (L"desktop-101-" + kWideJose + L".log")));
    EXPECT_TRUE(fs::exists(folder / (L"desktop-102-" + kWideJose + L".log")));
    fs::remove_all(folder);
}

TEST(TextPaths, ResourceRootWithoutItsVerbatimPrefix) {
    const fs::path folder = own_temp_folder(L"tavrel-root-");
    fs::create_directories(folder / "host" / "server");
    std::ofstream(folder / "host" / "server" / "index.mjs") << "";
    const fs::path verbatim = L"\\\\?\\" + folder.native();
    // The first candidate holds host/server/index.mjs, so the fallback is not chosen.
    EXPECT_EQ(tavrel::choose_resource_root(verbatim, L"C:\\elsewhere").native(), folder.native());
    fs::remove_all(folder);
}

TEST(TextPaths, SelfTestReportInTheTemporaryFolder) {
    const std::wstring temp = L"C:\\Users\\" + kWideJose + L"\\Temp";
    helper::EnvScope env;
    // The report path is built from TMP and returned as UTF-8 text.
    env.set(L"TMP", temp.c_str());
    EXPECT_EQ(tavrel::self_test_report_path({"tavrel-desktop.exe", "--self-test"}),
              "C:\\Users\\" + kJose + "\\Temp\\tavrel-desktop-self-test.json");
}

TEST(TextPaths, AppHostCommandNamesItsFilesAsText) {
    tavrel::HostLaunch launch;
    launch.files.host_dir = L"C:\\Users\\" + kWideJose + L"\\host";
    launch.files.entry = launch.files.host_dir / L"server" / L"index.mjs";
    launch.files.dist = launch.files.host_dir / L"dist";
    launch.node = L"C:\\Users\\" + kWideJose + L"\\node\\node.exe";
    const auto command = tavrel::host_command(launch);
    // The only argument is the entry script, as UTF-8; the dist folder goes through TAVREL_DIST.
    ASSERT_EQ(command.args.size(), 1u);
    EXPECT_EQ(command.args[0], "C:\\Users\\" + kJose + "\\host\\server\\index.mjs");
    ASSERT_NE(command.env_value("TAVREL_DIST"), nullptr);
    EXPECT_EQ(*command.env_value("TAVREL_DIST"), "C:\\Users\\" + kJose + "\\host\\dist");
}
