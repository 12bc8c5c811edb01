// What needs no display: the updater settings check, and a build without a
// display that fails with a reason instead of ending the process.
#include <gtest/gtest.h>

#include "child.h"
#include "framework/plugins.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

// The three settings come back as given, and insecure transport stays off when its flag is absent.
TEST(UpdaterConfig, ReadsTheConfiguredSettings) {
    const auto settings = nlohmann::json::parse(
        R"({"endpoints":["https://example.invalid/latest.json"],"pubkey":"abc","windows":{"installMode":"passive"}})");
    auto config = parse_updater_config(settings);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://example.invalid/latest.json"});
    EXPECT_EQ(config->pubkey, "abc");
    EXPECT_EQ(config->windows_install_mode, "passive");
    EXPECT_FALSE(config->insecure_transport_allowed);
}

// Each row gives settings that must be refused and a piece of text the error has to contain. Only
// the fragment is compared, so the wording around it may change.
TEST(UpdaterConfig, RefusesSettingsTheUpdaterCannotUse) {
    const struct {
        const char* name;
        const char* json;
        const char* error;
    } rows[] = {
        {"not an object", R"([])", "not an object"},
        {"no endpoints", R"({"pubkey":"k"})", "no \"endpoints\""},
        {"empty endpoints", R"({"endpoints":[],"pubkey":"k"})", "at least one URL"},
        {"plain http", R"({"endpoints":["http://example.invalid/x"],"pubkey":"k"})", "not an https URL"},
        {"no key", R"({"endpoints":["https://example.invalid/x"]})", "no \"pubkey\""},
        {"unknown key", R"({"endpoints":["https://e.invalid/x"],"pubkey":"k","extra":1})", "unknown updater setting"},
        {"bad mode", R"({"endpoints":["https://e.invalid/x"],"pubkey":"k","windows":{"installMode":"loud"}})",
         "installMode"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto config = parse_updater_config(nlohmann::json::parse(row.json));
        ASSERT_FALSE(config);
        EXPECT_NE(config.error().find(row.error), std::string::npos) << config.error();
    }
    // An http endpoint is accepted when dangerousInsecureTransportProtocol is true; without that
    // flag the "plain http" row above is refused.
    auto insecure = parse_updater_config(nlohmann::json::parse(
        R"({"endpoints":["http://127.0.0.1:9/x"],"pubkey":"k","dangerousInsecureTransportProtocol":true})"));
    EXPECT_TRUE(insecure);
}

// Runs the helper application as a child with no usable display. The child must exit with code 3
// and print the reason, rather than being ended by the toolkit.
TEST(NoDisplay, BuildFailsWithAReasonInsteadOfEndingTheProcess) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> set;
        const char* reason;
    } rows[] = {
        {"no DISPLAY", {}, "build failed: no display: the environment variable DISPLAY is not set\n"},
        {"a display nobody serves", {{"DISPLAY", ":987"}}, "build failed: the display \":987\" could not be opened"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChildOptions options;
        options.args = {"--helper=app", "--id=ai.tavrel.desktop.test-nodisplay", "--dir=/nonexistent"};
        // All three variables are cleared so the child cannot reach a display through an inherited
        // one. Each row then sets only what it tests.
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        options.set_env = row.set;
        options.capture_output = true;
        Child child(options);
        // Waits up to 30 seconds; an empty optional would mean the child had not ended by then.
        EXPECT_EQ(child.wait_for(30s), std::optional<int>(3));
        EXPECT_NE(child.output().find(row.reason), std::string::npos) << child.output();
    }
}

}  // namespace
}  // namespace tavrel::test
