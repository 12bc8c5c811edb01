/*
 * Chooses the shell's data folder from the environment variable, else a Tavrel folder in the user
 * data folder, else one in the temporary folder. For the temporary-folder choice only,
 * claim_data_dir makes that folder private once and keeps the opened folder's path in g_held,
 * which the held_ functions then prefer.
 */
#include "desktoplog/data_dir.h"

#include <atomic>

#include "platform/data_folder.h"
#include "platform/env.h"
#include "platform/held_folder.h"
#include "platform/path_text.h"
#include "platform/temp_dir.h"

namespace tavrel {

namespace {

struct DataDirChoice {
    std::filesystem::path path;
    bool in_shared_temp = false;
};

DataDirChoice choose_data_dir() {
    using platform::env_lookup;
    // Present with any value, even an empty one, it wins unchanged.
    if (auto v = env_lookup("TAVREL_DESKTOP_DATA_DIR"); v.exists()) return {platform::path_from_utf8(v.value)};
    if (auto folder = platform::user_data_folder()) return {*folder / "Tavrel"};
    return {platform::temp_dir() / "Tavrel", true};
}

// The path that reaches the claimed folder; set once, never freed.
std::atomic<const std::filesystem::path*> g_held{nullptr};

}  // namespace

std::filesystem::path data_dir() { return choose_data_dir().path; }

Result<void> claim_data_dir() {
    const DataDirChoice choice = choose_data_dir();
    // The other two choices are not checked and leave g_held unset.
    if (!choice.in_shared_temp) return {};
    auto held = platform::hold_private_dir(choice.path);
    if (!held) {
        return make_error("the data folder in the temporary folder cannot be used: " + held.error() +
                          "; set HOME or TAVREL_DESKTOP_DATA_DIR to a folder of your own");
    }
    g_held.store(new std::filesystem::path(std::move(held).value()));
    return {};
}

std::filesystem::path logs_dir() { return data_dir() / "logs"; }

std::filesystem::path held_data_dir() {
    // Without a stored claim this recomputes the choice from the environment, just as data_dir
    // does.
    if (const auto* held = g_held.load()) return *held;
    return data_dir();
}

std::filesystem::path held_logs_dir() { return held_data_dir() / "logs"; }

}  // namespace tavrel
