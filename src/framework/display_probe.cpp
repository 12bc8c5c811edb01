#include "framework/display_probe.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <xcb/xcb.h>

#include "platform/child_output.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/self_process.h"
#include "platform/thread.h"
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

// Whether the connection setup the server sent is an X11 one whose parts
// add up to its length: the toolkit walks it without checking, so a server
// that answers junk would end the process there.
bool setup_is_sound(const xcb_setup_t* setup, int screen) {
    if (setup == nullptr || setup->protocol_major_version != 11) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(setup);
    const std::size_t size = 8 + std::size_t(setup->length) * 4;
    if (size < sizeof(xcb_setup_t)) return false;
    std::size_t at = sizeof(xcb_setup_t);
    const auto u16 = [&](std::size_t offset) { return std::uint16_t(bytes[offset] | (bytes[offset + 1] << 8)); };
    at += (std::size_t(setup->vendor_len) + 3) / 4 * 4;
    at += std::size_t(setup->pixmap_formats_len) * sizeof(xcb_format_t);
    if (setup->roots_len == 0 || screen < 0 || screen >= setup->roots_len) return false;
    for (int root = 0; root < setup->roots_len; ++root) {
        if (at + sizeof(xcb_screen_t) > size) return false;
        const auto* each = reinterpret_cast<const xcb_screen_t*>(bytes + at);
        const int depths = each->allowed_depths_len;
        at += sizeof(xcb_screen_t);
        for (int depth = 0; depth < depths; ++depth) {
            if (at + sizeof(xcb_depth_t) > size) return false;
            const std::size_t visuals = u16(at + offsetof(xcb_depth_t, visuals_len));
            at += sizeof(xcb_depth_t) + visuals * sizeof(xcb_visualtype_t);
        }
    }
    return at == size;
}

// Opens the display as the toolkit will, checks what the server sent and
// makes one round trip; the failure's text, or nothing.
std::optional<std::string> try_x11_connection() {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    std::optional<std::string> failure;
    if (const int error = xcb_connection_has_error(connection); error != 0) {
        failure = "could not be opened (X connection error " + std::to_string(error) + ")";
    } else if (!setup_is_sound(xcb_get_setup(connection), screen)) {
        failure = "could not be opened (what it answered is not an X server's greeting)";
    } else {
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error);
        if (reply == nullptr) {
            const int closed = xcb_connection_has_error(connection);
            failure = closed != 0 ? "could not be opened (X connection error " + std::to_string(closed) + ")"
                                  : std::string("could not be opened (it refused a request)");
        }
        std::free(reply);
        std::free(error);
    }
    xcb_disconnect(connection);
    return failure;
}

Result<void> probe_x11() {
    const auto display = platform::env_lookup("DISPLAY");
    if (!display.exists() || display.value.empty()) {
        return make_error(std::string("no display: the environment variable DISPLAY is ") +
                          (display.exists() ? "empty" : "not set"));
    }
    const std::string named = "the display \"" + platform::utf8_lossy(display.value) + "\" ";
    // On a thread of its own: a server that accepts and never answers holds
    // the connection for ever, and the thread is then left behind.
    struct Outcome {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        std::optional<std::string> failure;
    };
    auto outcome = std::make_shared<Outcome>();
    auto started = platform::start_detached_thread([outcome] {
        auto failure = try_x11_connection();
        std::lock_guard guard(outcome->lock);
        outcome->failure = std::move(failure);
        outcome->done = true;
        outcome->changed.notify_all();
    });
    if (!started) return make_error(named + "cannot be checked: " + started.error());
    std::unique_lock guard(outcome->lock);
    if (!outcome->changed.wait_for(guard, kProbeLimit, [&] { return outcome->done; }))
        return make_error(named + "did not answer within " + std::to_string(kProbeLimit.count()) + " s");
    if (outcome->failure) return make_error(named + *outcome->failure);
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
    // Without its trial the toolkit would be left to try in this process,
    // and it ends a process whose platform cannot start.
    auto executable = platform::own_executable();
    if (!executable) return make_error("the display " + described + " cannot be checked: " + executable.error());
    platform::Command command;
    command.program = executable->parent_path() / "tavrel-error-box";
    command.args = {"--probe-display"};
    command.stdin_mode = platform::StdioMode::null_device;
    command.stdout_mode = platform::StdioMode::null_device;
    command.stderr_mode = platform::StdioMode::pipe;
    auto child = platform::spawn(command);
    if (!child) return make_error("the display " + described + " cannot be checked: " + child.error());
    // Read while it runs: a trial program that says much must not block on
    // a full pipe; the time bounds the reading too.
    auto heard = platform::collect_child_output(*child, {kProbeOutputLimit, kProbeLimit});
    if (!heard) return make_error("the display " + described + " cannot be checked: " + heard.error());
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
