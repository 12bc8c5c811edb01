// The application as the bridge sees it, over the fake application.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

// The bridge listens before the application is built: a request that
// comes first waits for the build, and is answered by the built
// application.
TEST(BridgeApp, ARequestBeforeTheBuildWaitsForIt) {
    std::promise<AppHandle> built;
    auto bridge_app = make_bridge_app(built.get_future().share());
    std::promise<std::string> answered;
    std::thread request([&] {
        auto builder = bridge_app->updater_builder();
        answered.set_value(builder ? "a builder" : builder.error());
    });
    auto answer = answered.get_future();
    // Not answered while there is no application. Watched for a moment.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    auto app = FakeApp::create();
    built.set_value(app);
    EXPECT_EQ(answer.get(), "the updater plug-in is not registered");
    request.join();
    EXPECT_EQ(bridge_app->package_version(), app->context().package.version.text());
}

// Should the build fail, the process is ending: requests are refused and
// nothing reaches an application.
TEST(BridgeApp, AfterAFailedBuildRequestsAreRefused) {
    std::promise<AppHandle> built;
    built.set_value(nullptr);
    auto bridge_app = make_bridge_app(built.get_future().share());
    EXPECT_EQ(bridge_app->updater_builder().error(), "the application could not be built");
    EXPECT_EQ(bridge_app->notify("t", "b").error(), "the application could not be built");
    EXPECT_EQ(bridge_app->main_window(), nullptr);
    EXPECT_EQ(bridge_app->spawn_task([] {}).error(), "the application could not be built");
    bridge_app->exit(0);
}

}  // namespace
}  // namespace tavrel
