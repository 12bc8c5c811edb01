// The application as the bridge sees it, over the fake application.
#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "main/bridge_app.h"

namespace tavrel {
namespace {

WindowAttributes main_attributes() {
    WindowAttributes attributes;
    attributes.label = "main";
    attributes.url = "http://127.0.0.1:1";
    return attributes;
}

TEST(BridgeApp, MainWindowNotifierAndUpdaterReachTheApplication) {
    auto app = FakeApp::create();
    auto bridge_app = make_bridge_app(app);
    EXPECT_EQ(bridge_app->main_window(), nullptr);
    EXPECT_EQ(bridge_app->updater_builder().error(), "the updater plug-in is not registered");

    ASSERT_TRUE(app->build_window(main_attributes()).ok());
    auto window = bridge_app->main_window();
    ASSERT_NE(window, nullptr);
    app->windows["main"]->visible = false;
    app->windows["main"]->minimized = true;
    EXPECT_EQ(window->is_visible().value(), false);
    EXPECT_EQ(window->is_minimized().value(), true);
    EXPECT_TRUE(window->request_attention().ok());
    EXPECT_EQ(app->journal.back(), "attention:informational:main");

    app->fake_notifier.failure = "no service";
    EXPECT_EQ(bridge_app->notify("t", "").error(), "no service");
    EXPECT_EQ(app->fake_notifier.shown.back(), (std::pair<std::string, std::string>{"t", ""}));

    bridge_app->exit(0);
    EXPECT_EQ(app->exit_codes, std::vector<int>{0});
    EXPECT_THROW(bridge_app->restart(), FakeApp::RestartRequested);
    ASSERT_TRUE(bridge_app->spawn_task([] {}).ok());
    EXPECT_EQ(app->tasks.size(), 1u);
}

}  // namespace
}  // namespace tavrel
