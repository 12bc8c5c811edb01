#include "framework/qt/display_probe.h"

#include <chrono>
#include <string>

#include <xcb/xcb.h>

#include "platform/child_output.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/self_process.h"
#include "platform/utf8.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 15s;
constexpr std::size_t kProbeOutputLimit = 4096;

std::string text_of(const char* name) {
    const auto value = platform::env_lookup(name);
    return value.is_text() ? value.value : "";
}

Result<void> probe_x11() {
    const auto display = platform::env_lookup("DISPLAY");
    if (!display.exists() || display.value.empty()) {
        return make_error(std::string("no display: the environment variable DISPLAY is ") +
                          (display.exists() ? "empty" : "not set"));
    }
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const int failure = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (failure != 0) {
        return make_error("the display \"" + platform::utf8_lossy(display.value) +
                          "\" could not be opened (X connection error " + std::to_string(failure) + ")");
    }
    return {};
}

// The toolkit's own complaint, its lines joined: the first few hundred bytes.
std::string complaint(std::string output) {
    for (char& c : output)
        if (c == '\n' || c == '\r') c = ' ';
    while (!output.empty() && output.back() == ' ') output.pop_back();
    if (output.size() > 400) output = output.substr(0, 400) + "...";
    return platform::utf8_lossy(output);
}

// Any other platform is tried for real, in a process of its own: the
// toolkit ends a process whose platform cannot start, and only the toolkit
// knows what it will pick and whether that can start.
Result<void> probe_by_trial(const std::string& described) {
    auto executable = platform::own_executable();
    if (!executable) return {};
    platform::Command command;
    command.program = executable->parent_path() / "tavrel-error-box";
    command.args = {"--probe-display"};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::null_device;
    command.stderr_mode = platform::StdioMode::pipe;
    auto child = platform::spawn(command);
    // Without the trial program the toolkit is left to try on its own.
    if (!child) return {};
    // Read while it runs: a trial program that says much must not block on
    // a full pipe; the time bounds the reading too.
    auto heard = platform::collect_child_output(*child, {kProbeOutputLimit, kProbeLimit});
    if (!heard) return {};
    if (heard->timed_out)
        return make_error("the display " + described + " did not answer within " +
                          std::to_string(kProbeLimit.count()) + " s");
    if (heard->status.success()) return {};
    std::string text = "the display " + described + " cannot be used (" + heard->status.text() + ")";
    if (const auto said = complaint(heard->err); !said.empty()) text += ": " + said;
    return make_error(text);
}

}  // namespace

Result<void> probe_display() {
    const std::string chosen = text_of("QT_QPA_PLATFORM");
    if (!chosen.empty()) {
        if (chosen == "xcb" || chosen.rfind("xcb:", 0) == 0) return probe_x11();
        return probe_by_trial("platform \"" + platform::utf8_lossy(chosen) + "\" (QT_QPA_PLATFORM)");
    }
    const std::string wayland = text_of("WAYLAND_DISPLAY");
    const bool x11 = !text_of("DISPLAY").empty();
    // A Wayland session may make the toolkit pick Wayland over X11.
    if (text_of("XDG_SESSION_TYPE") == "wayland" || (!x11 && !wayland.empty())) {
        return probe_by_trial(x11 ? "of this Wayland session" : "\"" + platform::utf8_lossy(wayland) + "\" (WAYLAND_DISPLAY)");
    }
    return probe_x11();
}

}  // namespace tavrel
