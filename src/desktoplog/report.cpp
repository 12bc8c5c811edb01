#include "desktoplog/report.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <system_error>

#include "desktoplog/data_dir.h"
#include "desktoplog/log.h"
#include "platform/clock.h"
#include "platform/display_path.h"
#include "platform/error_box.h"
#include "platform/fail_fast.h"
#include "platform/file.h"
#include "platform/std_stream.h"
#include "platform/os_version.h"
#include "platform/process_info.h"
#include "platform/thread.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

constexpr std::string_view kWebViewMeaning =
    "Tavrel shows its window with Microsoft's WebView2 component, and it could not be started. Update or "
    "repair \"Microsoft Edge WebView2 Runtime\" (Settings > Apps > Installed apps), or install it from "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703, then start Tavrel again.";
constexpr std::string_view kBackgroundMeaning =
    "Tavrel's background program did not start. Security software may have blocked a file in the Tavrel "
    "folder. Allow the Tavrel folder in it (or reinstall Tavrel) and start Tavrel again.";
constexpr std::string_view kGenericMeaning =
    "Tavrel stopped while it was starting. Starting it again may work; if it does not, please send us the log "
    "file named below.";
// The generic text where no log file could be written to name.
constexpr std::string_view kGenericMeaningWithoutLog =
    "Tavrel stopped while it was starting. Starting it again may work.";

// Failures that come back at every start until something is changed: the
// advice names that change, never another try.
struct LastingFailure {
    std::string_view marker;  // lower case, found in the failure text
    std::string_view meaning;
};
constexpr LastingFailure kLastingFailures[] = {
    {"cannot run as root with its sandbox on",
     "Tavrel cannot show its window when it runs as root (the administrator) with the web view's sandbox on, so it "
     "stops the same way at every such start. Start Tavrel as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to "
     "run it as root without the sandbox."},
    {"the data folder in the temporary folder cannot be used",
     "Tavrel keeps its settings and logs in a data folder, and the one it would use is not safe: another user owns "
     "it or can change it, so Tavrel stops the same way at every start. Set HOME, or TAVREL_DESKTOP_DATA_DIR, to a "
     "folder of your own and start Tavrel again."},
    {"another program holds the app host's port",
     "Another program on this computer holds the network port that Tavrel's background program needs. Close that "
     "program, or give Tavrel another port (\"port\" in shell-prefs.json in Tavrel's data folder), and start Tavrel "
     "again."},
};

std::atomic<bool> g_dialog_shown{false};
// Reports that may still show the box; a crashing thread waits for them, so
// the process does not end under a box the user is reading. A report of the
// crashing thread itself can never finish, so the thread counts its own too.
std::atomic<int> g_box_pending{0};
thread_local int t_box_pending = 0;

// Holds the count for as long as the report runs, also when it throws.
class BoxPending {
public:
    BoxPending() {
        ++t_box_pending;
        g_box_pending.fetch_add(1);
    }
    ~BoxPending() {
        g_box_pending.fetch_sub(1);
        --t_box_pending;
    }
    BoxPending(const BoxPending&) = delete;
    BoxPending& operator=(const BoxPending&) = delete;
};

// The first `count` code points of a UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t count) {
    const std::string valid = platform::utf8_lossy(text);
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < valid.size(); ++n) {
        ++i;
        while (i < valid.size() && (static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) ++i;
    }
    return valid.substr(0, i);
}

// The crash file is written whole under a name of its own, which the log
// filter passes over (it does not begin with the prefix), then renamed over
// the final name: two reports within one second, or one that the end of
// the process cuts short, never leave a mixed or partial file, and a failed
// write leaves none.
bool write_crash_file(const std::filesystem::path& folder, const std::string& name, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    const auto temp = folder / ("." + name + "." + std::to_string(platform::current_process_id()) + "-" +
                                std::to_string(counter.fetch_add(1)) + ".tmp");
    if (!platform::write_new_file(temp, text)) return false;
    if (platform::replace_file(temp, folder / name)) return true;
    (void)platform::delete_file(temp);
    return false;
}

// Waits while a report of another thread may still show its box, so the
// process does not end under a box the user is reading. `own`: the reports
// of the crashed thread, which never finish.
void wait_for_other_boxes(int own) {
    while (g_box_pending.load() > own) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

std::string failure_meaning(std::string_view failure_text) {
    std::string lower(failure_text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& lasting : kLastingFailures)
        if (lower.find(lasting.marker) != std::string::npos) return std::string(lasting.meaning);
    if (lower.find("webview") != std::string::npos) return std::string(kWebViewMeaning);
    if (lower.find("app host") != std::string::npos || lower.find("node runtime") != std::string::npos)
        return std::string(kBackgroundMeaning);
    return std::string(kGenericMeaning);
}

std::string crash_file_text(std::string_view failure_text, const std::filesystem::path& log_path) {
    std::string t;
    t += "Tavrel app start failure\n";
    t += std::string(24, '=') + "\n";
    t += "\n";
    t += "When:     " + format_filetime(platform::precise_system_time()) + " UTC\n";
    t += "App:      Tavrel desktop 0.2.19\n";
    t += platform::os_version_text() + "\n";
    t += "What:     " + std::string(failure_text) + "\n";
    t += "Meaning:  " + failure_meaning(failure_text) + "\n";
    t += "\n";
    t += "Full log of this run: " + platform::display_path(log_path) + "\n";
    return t;
}

std::string start_failure_box_text(std::string_view failure_text,
                                   const std::optional<std::filesystem::path>& named_file) {
    std::string meaning = failure_meaning(failure_text);
    if (!named_file && meaning == kGenericMeaning) meaning = kGenericMeaningWithoutLog;
    std::string text = "Tavrel could not start.\n\n" + meaning + "\n\nWhat happened: " +
                       first_code_points(failure_text, 400);
    if (named_file) text += "\n\nA log was saved here, please send it to us:\n" + platform::display_path(*named_file);
    return text;
}

namespace {

// `failure_logged`: the failure line is already in the log (the fatal-signal
// path writes it before anything may allocate).
void report_failure(std::string_view failure_text, bool failure_logged) {
    const DesktopLog* log = desktop_log();
    if (log == nullptr) {
        (void)platform::write_std_stream_now(platform::StdStream::error, "[tavrel] " + std::string(failure_text) + "\n");
        return;
    }
    if (!failure_logged) log_line(log->file, "shell", "START FAILED: " + std::string(failure_text));
    // Without a log or crash file to read it in, the text goes to the terminal.
    if (!log->data_folder_usable) {
        (void)platform::write_std_stream(platform::StdStream::error, "[tavrel] " + std::string(failure_text) + "\n");
    }

    std::optional<std::filesystem::path> crash_file;
    // Made through the folder the claim opened; named as people know it.
    const auto folder = held_logs_dir();
    std::error_code ec;
    if (log->data_folder_usable) std::filesystem::create_directories(folder, ec);
    if (log->data_folder_usable && !ec) {
        prune_logs(folder, "desktop-crash-", false);
        const std::string name = "desktop-crash-" + format_filetime(platform::precise_system_time()) + ".log";
        auto path = logs_dir() / name;
        if (write_crash_file(folder, name, crash_file_text(failure_text, log->log_path))) {
            log_line(log->file, "shell", "The crash file is " + platform::display_path(path));
            crash_file = std::move(path);
        }
    }

    if (log->show_dialog) {
        const BoxPending pending;
        if (!g_dialog_shown.exchange(true)) {
            // The box names only a file that was written: the crash file,
            // else the run's log; a refused data folder holds neither.
            std::optional<std::filesystem::path> named = crash_file;
            if (!named && log->data_folder_usable && log_file_open(log->file)) named = log->log_path;
            const auto text = start_failure_box_text(failure_text, named);
            // A box that cannot be shown is no further failure.
            (void)platform::show_error_box("Tavrel", text);
        }
    }
}

}  // namespace

void report_start_failure(std::string_view failure_text) {
    // Another thread is ending the process (a session's end) and has begun
    // to end the App Host with it: what fails now is that end, not the start.
    if (platform::process_end_begun()) return;
    report_failure(failure_text, false);
}

void fail_start(std::string_view failure_text) {
    report_start_failure(failure_text);
    wait_for_other_boxes(t_box_pending);
    platform::exit_process(1);
}

std::string_view crash_text_prefix() noexcept { return "the app stopped unexpectedly: "; }

void crash_panic_hook(const PanicInfo& info) {
    const std::string thread = info.struck_thread.value_or(platform::current_thread_name());
    const std::string text = std::string(crash_text_prefix()) + info.message.value_or("a panic without a message") +
                             " (at " + panic_place(info) + ", thread " + thread + ")";
    report_failure(text, info.lines_written);
    wait_for_other_boxes(info.struck_thread ? info.reports_on_struck_thread : t_box_pending);
}

int reports_under_way_on_this_thread() noexcept { return t_box_pending; }

}  // namespace tavrel
