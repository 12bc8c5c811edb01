#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include "helper.h"
#include "support/eventually.h"
#include "platform/error_box.h"
#include "platform/process.h"

using namespace tavrel::platform;

namespace {

bool running_on_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool have_display() { return GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0; }

struct Search {
    DWORD pid;
    const wchar_t* cls;
    const wchar_t* title;  // nullptr: any
    HWND found = nullptr;
};

BOOL CALLBACK match(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t cls[64] = {}, title[64] = {};
    GetClassNameW(window, cls, 64);
    GetWindowTextW(window, title, 64);
    if (pid == s->pid && std::wstring(cls) == s->cls && (s->title == nullptr || std::wstring(title) == s->title)) {
        s->found = window;
        return FALSE;
    }
    return TRUE;
}

// Waits (boundedly) for a top-level window of a process to appear.
HWND wait_for_window(DWORD pid, const wchar_t* cls, const wchar_t* title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        Search s{pid, cls, title};
        EnumWindows(match, reinterpret_cast<LPARAM>(&s));
        if (s.found != nullptr) return s.found;
        Sleep(10);
    }
    return nullptr;
}

// The watcher's window is never shown; it exists once the helper is ready.
HWND find_hidden_window(DWORD pid, const wchar_t* cls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        HWND found = nullptr;
        while ((found = FindWindowExW(nullptr, found, cls, nullptr)) != nullptr) {
            DWORD owner = 0;
            GetWindowThreadProcessId(found, &owner);
            if (owner == pid) return found;
        }
        Sleep(10);
    }
    return nullptr;
}

// The icon a message box shows: that of its one static icon control.
HICON shown_icon(HWND box) {
    HICON icon = nullptr;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM found) -> BOOL {
            wchar_t cls[16] = {};
            GetClassNameW(child, cls, 16);
            if (_wcsicmp(cls, L"Static") != 0 || (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON)
                return TRUE;
            *reinterpret_cast<HICON*>(found) = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&icon));
    return icon;
}

}  // namespace

// Caption, text, error icon, on top of every window, no owner; the call
// returns once the box is closed.
TEST(ErrorBox, TopMostBoxWithCaptionAndTextUntilClosed) {
    if (!have_display()) GTEST_SKIP() << "no display";
    const std::string text = "Tavrel could not start.\n\nWhat happened: \xC3\xA9 & <b>x</b>";
    // A thread of its own, left behind should the box never appear.
    auto result = std::make_shared<std::promise<tavrel::Result<void>>>();
    auto shown = result->get_future();
    std::thread([result, text] { result->set_value(show_error_box("Tavrel", text)); }).detach();
    HWND box = wait_for_window(GetCurrentProcessId(), L"#32770", L"Tavrel");
    ASSERT_NE(box, nullptr) << "the box did not appear";
    EXPECT_TRUE(error_box_open());
    // Wine ignores MB_TOPMOST; Windows makes the box a top-most window.
    if (!running_on_wine()) {
        EXPECT_NE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    }
    EXPECT_EQ(shown_icon(box), LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_ERROR))) << "the error icon";
    EXPECT_TRUE(tavrel::test::eventually(std::chrono::seconds(20), [&] { return GetForegroundWindow() == box; }))
        << "the box takes the foreground";
    EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
    wchar_t shown_text[256] = {};
    GetDlgItemTextW(box, 0xFFFF, shown_text, 256);
    EXPECT_EQ(std::wstring(shown_text), L"Tavrel could not start.\n\nWhat happened: \u00e9 & <b>x</b>");
    PostMessageW(box, WM_CLOSE, 0, 0);
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(shown.get());
    EXPECT_FALSE(error_box_open());
}

// The system's session-end messages reach the program as the same signal
// as a console close: the watcher's descriptor becomes readable.
TEST(SessionEnd, EndSessionMessageWakesTheWatcher) {
    if (!have_display()) GTEST_SKIP() << "no display";
    // Its standard error is not the test's: a child left behind would hold
    // the test runner's output open and CTest would wait for it.
    auto child = spawn({.program = helper::self_path(),
                        .args = {"--helper=session-end"},
                        .stdout_mode = StdioMode::pipe,
                        .stderr_mode = StdioMode::null_device});
    ASSERT_TRUE(child) << child.error();
    helper::EndsChild ends(*child);
    auto out = child->take_stdout();
    std::string got;
    char c;
    while (got != "ready\n") {
        auto r = out->read(std::span<char>(&c, 1));
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.bytes, 1u) << got;
        got += c;
    }
    HWND window = find_hidden_window(static_cast<DWORD>(child->pid()), L"TavrelSessionEndWindow");
    ASSERT_NE(window, nullptr);
    // A loaded machine can keep the helper's loop from answering for a while:
    // ask again until it does (the question only ever gets TRUE, so asking
    // twice changes nothing).
    DWORD_PTR answer = 0;
    ASSERT_TRUE(tavrel::test::eventually(std::chrono::seconds(120), [&] {
        return SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer) != 0;
    })) << "the helper's window never answered";
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the session may end";
    PostMessageW(window, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(out->read_to_end(), "ended\n");
    EXPECT_EQ(child->wait()->text(), "exit code: 0");
}
