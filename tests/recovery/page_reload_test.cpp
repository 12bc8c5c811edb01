// The user's reload of the main page: where it leads, that it never carries
// the recovery query, and the stopped page shown once recovery gives up.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_app.h"
#include "main/main_window_open.h"
#include "main/page_reload.h"
#include "main/renderer_recovery.h"

namespace tavrel {
using namespace std::chrono_literals;
namespace {

// The App Host's address; its port, 47831, is the one the fixture below passes to
// main_window_attributes and request_renderer_failure_hook.
const std::string kBase = "http://127.0.0.1:47831";

// Each row gives a page address and a base, and expects the address a user reload loads. Routes
// are counted from the '#': "#/" plus 2,046 bytes makes 2,048 and is dropped, while one byte fewer
// is kept. Query keys other than recovery stay, in their order.
TEST(UserReloadAddress, DropsTheRecoveryQueryAndKeepsTheRest) {
    const struct {
        const char* name;
        std::optional<std::string> page;
        std::string expected;
        // Defaults to kBase, so only the last row needs to name a base.
        std::string base = kBase;
    } rows[] = {
        {"start page", kBase + "/", kBase + "/"},
        {"the base alone", kBase, kBase + "/"},
        {"first recovery with its route", kBase + "/?recovery=1#/chat/42", kBase + "/#/chat/42"},
        {"second recovery", kBase + "/?recovery=2", kBase + "/"},
        {"other query keys stay in order", kBase + "/?a=1&recovery=2&b=2", kBase + "/?a=1&b=2"},
        {"every recovery key goes", kBase + "/?recovery=1&recovery=2", kBase + "/"},
        {"a key merely beginning with recovery stays", kBase + "/?recoveryx=1", kBase + "/?recoveryx=1"},
        {"a key without a value", kBase + "/?recovery", kBase + "/"},
        {"empty pairs dropped", kBase + "/?&a=1&&", kBase + "/?a=1"},
        {"a path", kBase + "/settings/a?recovery=1", kBase + "/settings/a"},
        {"route straight after the base", kBase + "#/x", kBase + "/#/x"},
        {"a fragment that is no route", kBase + "/#chat", kBase + "/"},
        {"an unsafe route", kBase + "/#/a<b", kBase + "/"},
        {"a route of 2,048 bytes", kBase + "/#/" + std::string(2046, 'a'), kBase + "/"},
        {"a route of 2,047 bytes", kBase + "/#/" + std::string(2045, 'a'), kBase + "/#/" + std::string(2045, 'a')},
        {"an unsafe path", kBase + "/a\"b", kBase + "/"},
        {"another origin", "http://127.0.0.1:9/#/chat", kBase + "/"},
        {"a port that merely begins with the base", "http://127.0.0.1:478310/", kBase + "/"},
        {"the stopped page", "data:text/html;charset=UTF-8,%3C!doctype", kBase + "/"},
        {"an unknown address", std::nullopt, kBase + "/"},
        {"an empty address", std::string(), kBase + "/"},
        {"trailing slashes of the base trimmed", kBase + "/?recovery=1#/x", kBase + "/#/x", kBase + "//"},
    };
    for (const auto& row : rows) {
        // Tags any failure with the row's name, since all rows run inside one test.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(user_reload_address(row.base, row.page), row.expected);
    }
}

TEST(StoppedPageHtml, SaysThePageStoppedAndEscapesTheAddress) {
    const std::string html = stopped_page_html(kBase + "/?a=1&b=\"<x>'");
    EXPECT_NE(html.find("<h2>The page stopped</h2>"), std::string::npos);
    EXPECT_NE(html.find(">Reload</a>"), std::string::npos);
    // Each of & " < > ' in the address is escaped inside the href: &b="<x>' becomes
    // &amp;b=&quot;&lt;x&gt;&#39;.
    EXPECT_NE(html.find("href=\"" + kBase + "/?a=1&amp;b=&quot;&lt;x&gt;&#39;\""), std::string::npos) << html;
    // A local page: it loads nothing from anywhere.
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
}

// Builds the main window on a FakeApp and installs the renderer-failure hook, which registers one
// failure handler and one reload handler on the fake window.
class UserReload : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = FakeApp::create();
        auto built = app_->build_window(main_window_attributes(47831, false));
        ASSERT_TRUE(built.ok());
        window_ = built.value();
        // at() throws if the app built no window labelled main.
        fake_ = app_->windows.at("main");
        // Installed as setup_app installs it.
        request_renderer_failure_hook(window_, 47831, install_process_failure_hook);
    }
    void TearDown() override {
        // The handlers hold the window.
        fake_->failure_handlers.clear();
        fake_->reload_handlers.clear();
    }

    std::shared_ptr<FakeApp> app_;
    WindowRef window_;
    std::shared_ptr<FakeWindow> fake_;
};

// Calls the installed reload handler with each shown address and reads the app's journal. Where
// the shown address is already what a user reload would load, as in the first two rows, it is
// reloaded in place. Any other address is replaced by a navigation to user_reload_address's
// result, journalled as "navigate:<url>:main".
TEST_F(UserReload, ReloadsTheShownPageOrLoadsItWithoutTheRecoveryQuery) {
    const struct {
        const char* name;
        std::optional<std::string> shown;
        std::vector<std::string> journal;
    } rows[] = {
        {"the start page is reloaded in place", kBase + "/", {"reload:main"}},
        {"a route is reloaded in place", kBase + "/#/chat/42", {"reload:main"}},
        {"a recovered page is loaded without the query", kBase + "/?recovery=1#/chat/42",
         {"navigate:" + kBase + "/#/chat/42:main"}},
        {"an unsafe route is dropped", kBase + "/#/a b", {"navigate:" + kBase + "/:main"}},
        {"an unknown address loads the start page", std::nullopt, {"navigate:" + kBase + "/:main"}},
        {"another page loads the start page", "about:blank", {"navigate:" + kBase + "/:main"}},
    };
    // SetUp's request_renderer_failure_hook must have added exactly one reload handler.
    ASSERT_EQ(fake_->reload_handlers.size(), 1u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared per row so that each expectation covers only that row's call.
        app_->journal.clear();
        fake_->reload_handlers[0](row.shown);
        EXPECT_EQ(app_->journal, row.journal);
    }
}

// The times list is preset with two recoveries at 0 and the clock reads 1 ms. The next renderer
// crash then falls within two minutes of both and gives up, so the window gets the stopped page
// instead of a reload.
TEST_F(UserReload, FromTheStoppedPageItLeadsWhereItsReloadButtonDoes) {
    RecoveryTimes times;
    times.times = {0, 0};
    // No pause is given, so the context's own default applies; the 5 s wait below must outlast it.
    RecoveryContext context{times, [] { return std::uint64_t{1}; }};
    const RecoveryHook hook{window_, kBase};
    app_->journal.clear();
    // The fake's change counter before the failure. The loop below ends as soon as it moves or
    // after 5 s, and the expectations then report whatever arrived.
    const unsigned before = fake_->changes.load();
    handle_webview_process_failure(hook, WebViewProcessFailure{1, 3, 1, kBase + "/?recovery=2&tab=3#/chat/7"},
                                   context);
    // The stopped page comes after the reload pause, on a thread of its own.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (fake_->changes.load(std::memory_order_acquire) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(app_->journal, (std::vector<std::string>{"load_html:main"})) << "no reload after the give-up";
    EXPECT_EQ(times.times.size(), 2u);
    // The reload address keeps tab=3 and the route but drops recovery=2.
    const std::string target = kBase + "/?tab=3#/chat/7";
    EXPECT_NE(fake_->shown_html.find("href=\"" + target + "\""), std::string::npos) << fake_->shown_html;

    // F5 on the stopped page, whose address is not the App Host's.
    app_->journal.clear();
    // current_url is the stopped page's own address, so the handler cannot reload in place and
    // must navigate to target, the address of the page's Reload link.
    handle_user_reload(window_, kBase, *hook.stopped, fake_->current_url);
    EXPECT_EQ(app_->journal, (std::vector<std::string>{"navigate:" + target + ":main"}));
    // Nothing of this counted as a recovery.
    EXPECT_EQ(times.times, (std::vector<std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace tavrel
