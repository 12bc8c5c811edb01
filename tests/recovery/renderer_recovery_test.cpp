// The renderer-failure handler against recorded windows, a clock the test
// sets and the real desktop log file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktoplog/log.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "main/main_window_open.h"
#include "main/renderer_recovery.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// The base the hand-built hooks use; a case may override it through Case::base.
const std::string kBase = "http://127.0.0.1:47831";

// The run's desktop log, set once for the whole test binary.
class LogFile {
public:
    // Built on first use, so the log is redirected to this file once per binary and removed by the
    // destructor at program exit.
    static LogFile& get() {
        static LogFile file;
        return file;
    }
    // Lines written since the last call.
    std::vector<std::string> new_lines() {
        // The whole file is read again on each call and lines are taken from read_ on. A last line
        // without its '\n' is not returned and read_ stays at its start, so a later call returns
        // it whole. Example: "a\nb\nc" with read_ 0 gives {"a", "b"} and sets read_ to 4. Binary
        // mode keeps line endings from being translated under read_.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        std::vector<std::string> lines;
        std::size_t at = read_;
        for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(all.substr(at, end - at));
        read_ = at;
        return lines;
    }
    ~LogFile() { std::filesystem::remove(path_); }

private:
    // The process id keeps binaries that run at the same time apart. A file left by an earlier run
    // with the same id is removed first, so read_ 0 starts at this run's first line.
    LogFile()
        : path_(std::filesystem::temp_directory_path() /
                ("tavrel-recovery-test-" + std::to_string(::getpid()) + ".log")) {
        std::filesystem::remove(path_);
        set_desktop_log(DesktopLog{path_, open_log_handle(path_), false});
    }
    std::filesystem::path path_;
    std::size_t read_ = 0;
};

// A window that only records navigations, safely across the reload threads.
class NavigationRecorder final : public WebViewWindow {
public:
    // The window's state queries answer fixed values; only navigate and load_html are recorded.
    const std::string& label() const override { return label_; }
    std::shared_ptr<App> app() const override { return nullptr; }
    Result<void> show() override { return {}; }
    Result<void> hide() override { return {}; }
    Result<void> unminimize() override { return {}; }
    Result<void> set_focus() override { return {}; }
    Result<void> destroy() override { return {}; }
    Result<bool> is_visible() override { return true; }
    Result<bool> is_minimized() override { return false; }
    Result<void> request_user_attention(AttentionKind) override { return {}; }
    Result<void> with_webview(std::function<void(NativeWebView&)>) override { return make_error("no web view"); }
    // Fails, so a reload in place, which recovery must not use, is never counted as a navigation
    // and would show up as a missing one.
    Result<void> reload() override { return make_error("the recovery never reloads in place"); }
    // The page is recorded and waiters are woken before the refusal is checked, so a refused
    // stopped page still counts for wait_for_pages.
    Result<void> load_html(const std::string& html) override {
        std::lock_guard guard(lock_);
        pages_.push_back(html);
        changed_.notify_all();
        if (refuse_pages_) return make_error("the window is gone");
        return {};
    }
    void refuse_pages() {
        std::lock_guard guard(lock_);
        refuse_pages_ = true;
    }
    // Waits until `count` pages have been shown; all of them.
    std::vector<std::string> wait_for_pages(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        // Returns on the count or at the limit, whichever comes first. Callers check the size,
        // since a timeout returns fewer.
        changed_.wait_for(guard, limit, [&] { return pages_.size() >= count; });
        return pages_;
    }
    Result<void> navigate(const std::string& url) override {
        std::lock_guard guard(lock_);
        // The time is taken under the lock as the call arrives, before any refusal; the hook test
        // measures the reload pause from it.
        navigations_.push_back({url, std::chrono::steady_clock::now()});
        changed_.notify_all();
        if (refuse_) return make_error("the address is not a valid absolute URL");
        return {};
    }

    struct Navigation {
        std::string url;
        std::chrono::steady_clock::time_point at;
    };
    // Waits until `count` navigations have been asked for; all of them.
    std::vector<Navigation> wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        // With a 0 ms limit this returns the current list at once, which the end of LogsAndReloads
        // uses to check that no extra navigation came.
        changed_.wait_for(guard, limit, [&] { return navigations_.size() >= count; });
        return navigations_;
    }
    void refuse_navigation() {
        std::lock_guard guard(lock_);
        refuse_ = true;
    }

private:
    std::string label_ = "main";
    // Guards both lists and both refusal flags; changed_ is notified on each recorded call.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Navigation> navigations_;
    std::vector<std::string> pages_;
    bool refuse_ = false;
    bool refuse_pages_ = false;
};

// Arguments follow WebViewProcessFailure's field order: kind, reason, exit code, source address.
WebViewProcessFailure failure(std::int32_t kind, std::optional<std::int32_t> reason,
                              std::optional<std::int32_t> exit_code, std::optional<std::string> source) {
    return WebViewProcessFailure{kind, reason, exit_code, std::move(source)};
}

// A renderer exit (kind 1) with reason 3 and exit code 1, logged as crash_line shows.
WebViewProcessFailure renderer_crash(std::optional<std::string> source) { return failure(1, 3, 1, std::move(source)); }

std::string crash_line(const std::string& source) {
    return "the page's renderer exited (kind 1, reason crashed, exit code 0x1); it was showing " + source;
}
// n is the recovery number, 1 or 2, which is also the value of the recovery query in url.
std::string loading_line(int n, const std::string& url) {
    return "loading the page again (recovery " + std::to_string(n) + "): " + url;
}
// Logged in place of a loading line when a failure comes within two minutes of two counted
// recoveries.
const std::string kGiveUp =
    "the page's renderer failed again within two minutes of two recoveries; the window is left as it is (Reload in "
    "the page loads it again)";
// Written once the window has been given the stopped page.
std::string stopped_line(const std::string& reload) {
    return "the window shows the page \"The page stopped\" in place of the App Host's page; its Reload button loads " +
           reload;
}

// at_ms is the clock value set before the event is handled. lines holds the messages it must log,
// without the "[shell] " prefix. navigation is the reload address, or none when the event reloads
// nothing.
struct Event {
    std::uint64_t at_ms;
    WebViewProcessFailure failure;
    std::vector<std::string> lines;
    std::optional<std::string> navigation;
};

struct Case {
    std::string name;
    std::vector<Event> events;
    std::string base = kBase;
};

// One renderer exit at time 0 from a page address; reload 1 goes to `reload`.
Case first_reload(std::string name, const std::string& page, const std::string& reload, std::string base = kBase) {
    return {std::move(name),
            {{0, renderer_crash(page), {crash_line(page), loading_line(1, reload)}, reload}},
            std::move(base)};
}

// The same failure three times within 20 ms. Were it counted, the third would give up, so three
// plain log lines and no navigation show that it is not counted.
Case only_logged(std::string name, WebViewProcessFailure f, const std::string& line) {
    return {std::move(name), {{0, f, {line}, std::nullopt}, {10, f, {line}, std::nullopt}, {20, f, {line}, std::nullopt}}};
}

std::vector<Case> cases() {
    const std::string page = kBase + "/#/chat/42";
    const std::string r1 = kBase + "/?recovery=1";
    const std::string r2 = kBase + "/?recovery=2";
    std::vector<Case> all;

    all.push_back(first_reload("RouteCarriedOnFirstReload", page, r1 + "#/chat/42"));
    // Trace of the recovery times: 0 and then 30,000 fill both places. At 60,000 both are within
    // two minutes, so the handler gives up. At 120,000 the entry at 0 has aged out, leaving
    // 30,000, so this is recovery 2 again. At 240,000 none is left and the count restarts at 1.
    all.push_back({"ReloadsCountWithinTwoMinutes",
                   {
                       {0, renderer_crash(page), {crash_line(page), loading_line(1, r1 + "#/chat/42")}, r1 + "#/chat/42"},
                       {30'000, renderer_crash(page), {crash_line(page), loading_line(2, r2)}, r2},
                       {60'000, renderer_crash(page), {crash_line(page), kGiveUp}, std::nullopt},
                       // The first reload leaves the window exactly 120,000 ms later; the give-up recorded nothing.
                       {120'000, renderer_crash(page), {crash_line(page), loading_line(2, r2)}, r2},
                       // Both entries (30,000 and 120,000) are 120,000 ms old or older.
                       {240'000, renderer_crash(page), {crash_line(page), loading_line(1, r1 + "#/chat/42")},
                        r1 + "#/chat/42"},
                   }});
    // An entry ages out only once it is 120,000 ms old or older. At 119,999 the entry from time 0
    // still counts and the handler gives up; at 120,000 it no longer counts.
    all.push_back({"OneMillisecondShortOfTheWindowGivesUp",
                   {
                       {0, renderer_crash(page), {crash_line(page), loading_line(1, r1 + "#/chat/42")}, r1 + "#/chat/42"},
                       {1, renderer_crash(page), {crash_line(page), loading_line(2, r2)}, r2},
                       {119'999, renderer_crash(page), {crash_line(page), kGiveUp}, std::nullopt},
                       {120'000, renderer_crash(page), {crash_line(page), loading_line(2, r2)}, r2},
                   }});

    // Unresponsive renderers and gpu process exits are logged under their own names and never
    // reload.
    all.push_back(only_logged("UnresponsiveRendererOnlyLogged", failure(2, 1, std::nullopt, page),
                              "the page's renderer unresponsive (kind 2, reason unresponsive); it was showing " + page));
    all.push_back(only_logged("GpuProcessOnlyLogged", failure(6, 3, 5, page),
                              "the page's gpu process exited (kind 6, reason crashed, exit code 0x5); it was showing " + page));
    // Kinds 0, 3, 5, -1 and 7 are only logged. Kinds without a name appear as "process failure
    // kind N". A missing reason or exit code is left out, and a missing source is named an unknown
    // address.
    all.push_back({"OtherKindsNamedAndNotCounted",
                   {
                       {0, failure(0, 0, 0, page),
                        {"the page's browser process exited (kind 0, reason unexpected, exit code 0x0); it was showing " + page},
                        std::nullopt},
                       {1, failure(3, 4, std::nullopt, page),
                        {"the page's frame renderer exited (kind 3, reason launch failed); it was showing " + page},
                        std::nullopt},
                       {2, failure(5, 5, std::nullopt, page),
                        {"the page's process failure kind 5 (kind 5, reason out of memory); it was showing " + page},
                        std::nullopt},
                       {3, failure(-1, 6, std::nullopt, page),
                        {"the page's process failure kind -1 (kind -1, reason profile deleted); it was showing " + page},
                        std::nullopt},
                       {4, failure(7, std::nullopt, std::nullopt, std::nullopt),
                        {"the page's process failure kind 7 (kind 7); it was showing an unknown address"},
                        std::nullopt},
                       // None of them took a reload from the renderer's budget.
                       {5, renderer_crash(page), {crash_line(page), loading_line(1, r1 + "#/chat/42")}, r1 + "#/chat/42"},
                   }});
    all.push_back({"DetailsWithoutReasonOrExitCode",
                   {{0, failure(1, std::nullopt, std::nullopt, page),
                     {"the page's renderer exited (kind 1); it was showing " + page, loading_line(1, r1 + "#/chat/42")},
                     r1 + "#/chat/42"}}});
    // Reasons 9 and 7 are both printed as unknown; exit code -1 is printed as its 32-bit pattern,
    // 0xffffffff.
    all.push_back({"UnknownReasonsAndExitCodes",
                   {
                       {0, failure(1, 9, 0, kBase + "/"),
                        {"the page's renderer exited (kind 1, reason unknown, exit code 0x0); it was showing " + kBase + "/",
                         loading_line(1, r1)},
                        r1},
                       // What a normal end of the renderer process is reported as.
                       {1, failure(1, 7, -1, kBase + "/"),
                        {"the page's renderer exited (kind 1, reason unknown, exit code 0xffffffff); it was showing " +
                             kBase + "/",
                         loading_line(2, r2)},
                        r2},
                   }});
    all.push_back({"KilledRendererWithExitCodeOnly",
                   {{0, failure(1, std::nullopt, 9, kBase + "/"),
                     {"the page's renderer exited (kind 1, exit code 0x9); it was showing " + kBase + "/",
                      loading_line(1, r1)},
                     r1}}});

    struct Refused {
        std::string name;
        std::string fragment;
    };
    // Routes a recovery reload must not carry. TooLong is "#/" plus 2,046 bytes, 2,048 in all, one
    // past the longest route that is kept.
    std::vector<Refused> refused = {{"OnlyHash", "#"},        {"NoSlash", "#chat/42"},  {"Space", "#/a b"},
                                    {"NonAscii", "#/caf\xc3\xa9"}, {"Tab", "#/a\tb"},     {"Delete", "#/a\x7f"},
                                    {"TooLong", "#/" + std::string(2046, 'a')}};
    // Adds one case for each printable ASCII character the route check excludes. The name uses its
    // code, such as Character34 for '"', because test names must be identifiers.
    for (const char c : std::string("\"<>\\^`{|}")) refused.push_back({"Character" + std::to_string(int(c)), std::string("#/a") + c});
    // Each refused route reloads to the first recovery address with no fragment.
    for (const auto& r : refused) all.push_back(first_reload("RouteRefused" + r.name, kBase + "/" + r.fragment, r1));

    all.push_back(first_reload("ShortestRoute", kBase + "/#/", r1 + "#/"));
    all.push_back(first_reload("LongestRoute", kBase + "/#/" + std::string(2045, 'a'), r1 + "#/" + std::string(2045, 'a')));
    all.push_back(first_reload("RouteStraightAfterBase", kBase + "#/x", r1 + "#/x"));
    // Apart from the excluded characters, every printable byte stays, including '?', '/', '#' and
    // '%' escapes, copied verbatim after the recovery query.
    all.push_back(first_reload("PrintableRoute", kBase + "/#/a-b_c.d~e!$&'()*+,;=:@%20?x/#y", r1 + "#/a-b_c.d~e!$&'()*+,;=:@%20?x/#y"));
    // A recovery reload replaces the whole query with recovery=1, so tab=2 is lost and only the
    // route is kept.
    all.push_back(first_reload("QueryNotCarried", kBase + "/?tab=2#/settings", r1 + "#/settings"));
    // The base is on port 4783. A page on 47831 only begins with it, so it counts as another
    // origin and loses its route.
    all.push_back(first_reload("PortThatMerelyBeginsWithTheBase", "http://127.0.0.1:47831/#/chat", "http://127.0.0.1:4783/?recovery=1",
                               "http://127.0.0.1:4783"));
    all.push_back(first_reload("OtherOrigin", "http://127.0.0.1:9/#/chat", r1));
    all.push_back(first_reload("BaseTrailingSlashesTrimmed", kBase + "/#/x", r1 + "#/x", kBase + "//"));
    all.push_back({"UnknownAddressHasNoRoute",
                   {{0, renderer_crash(std::nullopt),
                     {"the page's renderer exited (kind 1, reason crashed, exit code 0x1); it was showing an unknown address",
                      loading_line(1, r1)},
                     r1}}});
    // An empty source is logged as an empty address, unlike the unknown address that a missing one
    // gives.
    all.push_back({"EmptyAddressHasNoRoute",
                   {{0, renderer_crash(std::string()),
                     {"the page's renderer exited (kind 1, reason crashed, exit code 0x1); it was showing ",
                      loading_line(1, r1)},
                     r1}}});
    return all;
}

// Lets gtest print a Case by its name in failure messages.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The log entries the handler's messages become.
std::vector<std::string> entries(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const auto& message : messages) lines.push_back("[shell] " + message);
    return lines;
}

class RendererRecovery : public ::testing::TestWithParam<Case> {};

// Feeds a case's events in order into one handler state: the same times list, recorder and log.
// Counts, pages and navigations therefore accumulate across events.
TEST_P(RendererRecovery, LogsAndReloads) {
    const Case& c = GetParam();
    auto& log = LogFile::get();
    // Drops lines written by earlier tests in this binary.
    log.new_lines();
    auto window = std::make_shared<NavigationRecorder>();
    RecoveryTimes times;
    std::uint64_t now = 0;
    // The clock lambda reads now by reference, so setting now for each event moves the handler's
    // time; the reload pause is 5 ms.
    RecoveryContext context{times, [&now] { return now; }, 5ms};
    const RecoveryHook hook{window, c.base};

    std::size_t expected_navigations = 0;
    std::size_t give_ups = 0;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        const Event& event = c.events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " at " + std::to_string(event.at_ms) + " ms");
        now = event.at_ms;
        handle_webview_process_failure(hook, event.failure, context);
        // A give-up is followed, once the window has the stopped page, by a
        // line that says so; it may come at any moment after the pause.
        const bool gives_up = std::find(event.lines.begin(), event.lines.end(), kGiveUp) != event.lines.end();
        std::vector<std::string> expected = event.lines;
        // The stopped line names the same address as the stopped page's Reload link.
        if (gives_up) expected.push_back(stopped_line(user_reload_address(c.base, event.failure.source)));
        std::vector<std::string> written = log.new_lines();
        if (gives_up)
            test::eventually(5s, [&] {
                for (auto& line : log.new_lines()) written.push_back(std::move(line));
                return written.size() >= expected.size();
            });
        EXPECT_EQ(written, entries(expected));
        // Giving up shows the stopped page after the reload pause, whose
        // Reload leads to the page without the recovery query.
        if (gives_up) ++give_ups;
        // give_ups counts every stopped page so far; while it is 0 the call returns at once.
        const auto pages = window->wait_for_pages(give_ups, 5s);
        ASSERT_EQ(pages.size(), give_ups);
        if (give_ups > 0) {
            EXPECT_NE(pages.back().find("<h2>The page stopped</h2>"), std::string::npos);
            const std::string reload = user_reload_address(c.base, event.failure.source);
            EXPECT_NE(pages.back().find("href=\"" + reload + "\""), std::string::npos);
        }
        if (event.navigation) {
            ++expected_navigations;
            auto navigations = window->wait_for(expected_navigations, 5s);
            ASSERT_EQ(navigations.size(), expected_navigations);
            // Only the newest navigation is compared; the earlier ones were checked on their own
            // events.
            EXPECT_EQ(navigations.back().url, *event.navigation);
        }
    }
    // Long past every reload thread's pause: nothing beyond the expected reloads.
    std::this_thread::sleep_for(100ms);
    // Asking for one more than expected with no wait returns the list at once; its size must still
    // be the expected count.
    EXPECT_EQ(window->wait_for(expected_navigations + 1, 0ms).size(), expected_navigations);
    // The times list never holds more than two recoveries, whatever the case.
    EXPECT_LE(times.times.size(), 2u);
}

// Each case's name becomes its test name, so names must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, RendererRecovery, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The safe set is 33 to 126 without the nine excluded characters. The empty fragment is accepted.
// Every other byte value placed after "#/" is refused, including space, 127 and every byte from
// 128 up.
TEST(RouteFragmentIsSafe, AcceptsPrintableAsciiOnly) {
    EXPECT_TRUE(route_fragment_is_safe(""));
    std::string printable;
    for (int c = 33; c <= 126; ++c)
        if (std::string_view("\"<>\\^`{|}").find(char(c)) == std::string_view::npos) printable += char(c);
    EXPECT_TRUE(route_fragment_is_safe(printable));
    for (int c = 0; c < 256; ++c) {
        // char(c) converts the same way here and when printable was built, so bytes above 127 are
        // matched consistently.
        if (printable.find(char(c)) != std::string::npos) continue;
        SCOPED_TRACE(c);
        EXPECT_FALSE(route_fragment_is_safe(std::string("#/") + char(c)));
    }
}

// The hook as setup_app installs it: the process-wide list, the real clock
// and the shipped 400 ms pause.
TEST(RendererRecoveryHook, InstalledHandlerReloadsAfterThePause) {
    auto& log = LogFile::get();
    log.new_lines();
    auto app = FakeApp::create();
    auto built = app->build_window(main_window_attributes(47831, false));
    ASSERT_TRUE(built.ok());
    auto fake = app->windows.at("main");
    request_renderer_failure_hook(built.value(), 47831, install_process_failure_hook);
    // The hook registers one failure handler on the fake window.
    ASSERT_EQ(fake->failure_handlers.size(), 1u);

    // A failure that only logs: the handler holds the main window and base.
    fake->failure_handlers[0](failure(2, std::nullopt, std::nullopt, kBase + "/#/a"));
    // Kind 2 with no reason or exit code prints only the kind, and nothing reloads.
    EXPECT_EQ(log.new_lines(), entries({"the page's renderer unresponsive (kind 2); it was showing " + kBase + "/#/a"}));

    // The same handler body with a window whose navigations can be watched.
    auto window = std::make_shared<NavigationRecorder>();
    const auto before = std::chrono::steady_clock::now();
    handle_webview_process_failure(RecoveryHook{window, kBase}, renderer_crash(kBase + "/#/a"));
    const auto returned = std::chrono::steady_clock::now();
    // The reload runs on another thread, so the call must come back well within its 400 ms pause.
    EXPECT_LT(returned - before, 200ms) << "the handler must not wait for the reload";
    EXPECT_EQ(log.new_lines(), entries({crash_line(kBase + "/#/a"), loading_line(1, kBase + "/?recovery=1#/a")}));
    auto navigations = window->wait_for(1, 5s);
    ASSERT_EQ(navigations.size(), 1u);
    EXPECT_EQ(navigations[0].url, kBase + "/?recovery=1#/a");
    // The navigation is time-stamped when it arrives, so it must come at least the pause after the
    // call began.
    EXPECT_GE(navigations[0].at - before, 400ms);
    // Each of the two handlers holds the window.
    fake->failure_handlers.clear();
    fake->reload_handlers.clear();
}

TEST(RendererRecoveryHook, RefusedWebViewRequestLeavesTheWindowWithoutHook) {
    auto app = FakeApp::create();
    auto built = app->build_window(main_window_attributes(47831, false));
    ASSERT_TRUE(built.ok());
    auto fake = app->windows.at("main");
    // Makes the fake window's with_webview fail, so no handler can be installed, and the window
    // must not be destroyed.
    fake->failing.insert("with_webview");
    request_renderer_failure_hook(built.value(), 47831, install_process_failure_hook);
    EXPECT_TRUE(fake->failure_handlers.empty());
    EXPECT_FALSE(fake->destroyed);
}

TEST(RendererRecoveryHook, RefusedNavigationIsDroppedWithoutALogLine) {
    auto& log = LogFile::get();
    log.new_lines();
    auto window = std::make_shared<NavigationRecorder>();
    // Every navigation is refused, but the attempt is still recorded.
    window->refuse_navigation();
    RecoveryTimes times;
    RecoveryContext context{times, [] { return std::uint64_t{0}; }, 1ms};
    handle_webview_process_failure(RecoveryHook{window, kBase}, renderer_crash(std::nullopt), context);
    ASSERT_EQ(window->wait_for(1, 5s).size(), 1u);
    // Gives the reload thread time to log anything about the refusal; only the crash line and the
    // loading line may be there.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.new_lines().size(), 2u);
}

// The window refuses the stopped page: the log does not claim it shows it.
TEST(RendererRecoveryHook, StoppedPageThatCannotBeShownIsLoggedAsSuch) {
    auto& log = LogFile::get();
    log.new_lines();
    auto window = std::make_shared<NavigationRecorder>();
    window->refuse_pages();
    RecoveryTimes times;
    // Two recoveries at 0 and 1, with the clock at 2, make this crash a give-up.
    times.times = {0, 1};
    RecoveryContext context{times, [] { return std::uint64_t{2}; }, 1ms};
    handle_webview_process_failure(RecoveryHook{window, kBase}, renderer_crash(kBase + "/"), context);
    ASSERT_EQ(window->wait_for_pages(1, 5s).size(), 1u);
    std::vector<std::string> written;
    // Three lines are expected: the crash, the give-up and, once load_html fails, a line quoting
    // its error in place of the stopped line.
    test::eventually(5s, [&] {
        for (auto& line : log.new_lines()) written.push_back(std::move(line));
        return written.size() >= 3;
    });
    EXPECT_EQ(written, entries({crash_line(kBase + "/"), kGiveUp,
                                "the page \"The page stopped\" could not be shown (the window is gone); the window "
                                "shows what the web view left in it"}));
}

}  // namespace
}  // namespace tavrel
