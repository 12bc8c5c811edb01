// The self-test of an installed layout as Windows lays it out, with the
// test program standing in for the shell, Node and the control's Python.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "roles.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
using namespace tavrel::platform;

namespace {

struct Step {
    bool ok = false;
    std::string detail;
};

// Runs the stand-in shell's self-test in `layout` and gives its steps by name.
std::map<std::string, Step> run_self_test_in(const fs::path& layout) {
    const fs::path report = layout / L"report.json";
    fs::remove(report);
    auto child = spawn({.program = layout / L"tavrel-desktop.exe",
                        .args = {"--helper=self-test", path_to_utf8(report)},
                        .stdout_mode = StdioMode::null_device,
                        .stderr_mode = StdioMode::null_device});
    if (!child) {
        ADD_FAILURE() << child.error();
        return {};
    }
    const bool ended = tavrel::test::eventually(std::chrono::seconds(120), [&] {
        auto status = child->try_wait();
        return !status.ok() || status.value().has_value();
    });
    if (!ended) {
        (void)child->kill();
        ADD_FAILURE() << "the self-test did not end";
    }
    (void)child->wait();
    std::ifstream in(report);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    std::map<std::string, Step> steps;
    if (!json.is_object() || !json.contains("steps")) {
        ADD_FAILURE() << "no report";
        return steps;
    }
    for (const auto& step : json["steps"])
        steps[step["name"].get<std::string>()] = Step{step["ok"].get<bool>(), step["detail"].get<std::string>()};
    return steps;
}

// Wine now and then fails the start of a process that ends at once under
// load ("Internal error (os error 1359)"): such a run is made again.
bool start_failed_in_wine(const std::map<std::string, Step>& steps) {
    for (const auto& [name, step] : steps)
        if (step.detail.find("(os error 1359)") != std::string::npos) return true;
    return false;
}

}  // namespace

// The control component's own Python on Windows is python\python.exe in its
// folder: the self-test runs that one for its version and for the engine
// request.
TEST(SelfTestLayout, ControlStepsRunTheControlsOwnPython) {
    const fs::path layout = temp_dir() / (L"tavrel-layout-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(layout);
    fs::create_directories(layout / L"host" / L"server");
    fs::create_directories(layout / L"host" / L"dist");
    fs::create_directories(layout / L"node");
    fs::create_directories(layout / L"control" / L"python");
    std::ofstream(layout / L"host" / L"server" / L"index.mjs") << "";
    std::ofstream(layout / L"host" / L"dist" / L"index.html") << "";
    std::ofstream(layout / L"control" / L"tavrel.py") << "";
    const fs::path self = core_win32::self_path();
    fs::copy_file(self, layout / L"tavrel-desktop.exe");
    fs::copy_file(self, layout / L"node" / L"node.exe");
    fs::copy_file(self, layout / L"control" / L"python" / L"python.exe");

    std::map<std::string, Step> steps = run_self_test_in(layout);
    for (int again = 0; again < 2 && start_failed_in_wine(steps); ++again) steps = run_self_test_in(layout);

    ASSERT_TRUE(steps.count("control-component-present")) << "the run stopped early";
    EXPECT_TRUE(steps["control-component-present"].ok) << steps["control-component-present"].detail;
    ASSERT_TRUE(steps.count("control-runs-on-bundled-python"));
    const Step& version = steps["control-runs-on-bundled-python"];
    EXPECT_TRUE(version.ok) << version.detail;
    EXPECT_NE(version.detail.find("python 3.12"), std::string::npos) << version.detail;
    ASSERT_TRUE(steps.count("engine-missing-is-a-notice-not-a-download"));
    const Step& engine = steps["engine-missing-is-a-notice-not-a-download"];
    EXPECT_TRUE(engine.ok) << engine.detail;
    EXPECT_EQ(engine.detail, "exit Some(5); notice=true; folder created=false");
    fs::remove_all(layout);
}
