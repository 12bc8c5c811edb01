/*
 * Builds the application's updater, with an endpoint override read from the environment, and uses
 * it to check for and install releases. check_app_update answers the App Host with JSON.
 * install_app_update records each step in the shared UpdateState through set, which holds the
 * record's lock for one change at a time. The install first writes the installer into a private
 * folder under the temporary folder, starts it outside the app and exits; when that fails, except
 * for a folder that is not private, it falls back to the updater's own install and a restart.
 */
#include "updater/app_update.h"

#include <string>
#include <string_view>

#include "context/semver.h"
#include "platform/env.h"
#include "platform/layout_names.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/temp_dir.h"
#include "updater/curl_library.h"

namespace tavrel {
namespace {

bool accepted_endpoint_override(std::string_view value) {
    // Any host is taken over https; plain http only for the two local names.
    return value.starts_with("https://") ||
           (value.size() >= 17 && (value.starts_with("http://127.0.0.1:") || value.starts_with("http://localhost:")));
}

// The URL parser's reason when the text is no URL.
std::optional<std::string> url_parse_failure(const std::string& text) {
    // The curl library is loaded on first use; its load error is returned as the reason.
    auto library = curl_library();
    if (!library) return library.error();
    const CurlLibrary& api = **library;
    CURLU* url = api.url();
    if (url == nullptr) return std::string("out of memory");
    // Flags of 0 parse the whole text as one URL; the handle is freed before the code is read.
    const CURLUcode code = api.url_set(url, CURLUPART_URL, text.c_str(), 0);
    api.url_cleanup(url);
    if (code == CURLUE_OK) return std::nullopt;
    return std::string(api.url_strerror(code));
}

// One short hold of the lock per change.
template <class Change>
void set(const UpdateStateHandle& state, Change change) {
    std::lock_guard guard(state->lock);
    change(state->record);
}

void fail(const UpdateStateHandle& state, std::string text) {
    set(state, [&](UpdateState& record) {
        record.state = "error";
        record.error = std::move(text);
    });
}

}  // namespace

Result<std::unique_ptr<Updater>> build_updater(BridgeApp& app) {
    const platform::EnvValue endpoint = platform::env_lookup(kUpdateEndpointVariable);
    // An unset or unaccepted value falls through to the configured endpoints, but an accepted one
    // that does not parse is an error, not a fallback.
    if (endpoint.is_text() && accepted_endpoint_override(endpoint.value)) {
        if (auto reason = url_parse_failure(endpoint.value)) return make_error("bad update endpoint: " + *reason);
        auto builder = app.updater_builder();
        if (!builder) return make_error(builder.error());
        // The override replaces the configured endpoints with this single URL.
        if (auto replaced = (*builder)->set_endpoints({endpoint.value}); !replaced) return make_error(replaced.error());
        return (*builder)->build();
    }
    auto builder = app.updater_builder();
    if (!builder) return make_error(builder.error());
    return (*builder)->build();
}

Result<nlohmann::json> check_app_update(BridgeApp& app) {
    auto updater = build_updater(app);
    if (!updater) return make_error(updater.error());
    auto found = (*updater)->check();
    if (!found) return make_error(found.error());
    nlohmann::json answer = nlohmann::json::object();
    // Without a release the current version comes from the app; with one, from the release.
    if (!found->has_value()) {
        answer["available"] = false;
        answer["current"] = app.package_version();
        return answer;
    }
    const UpdateRelease& release = **found;
    answer["available"] = true;
    answer["current"] = release.current_version;
    answer["notes"] = release.notes ? nlohmann::json(*release.notes) : nlohmann::json(nullptr);
    answer["version"] = release.version;
    return answer;
}

void install_app_update(std::shared_ptr<BridgeApp> app, UpdateStateHandle state) {
    auto updater = build_updater(*app);
    // Every failure goes through fail, which writes the "error" state and its text.
    if (!updater) return fail(state, updater.error());

    auto found = (*updater)->check();
    if (!found) return fail(state, found.error());
    if (!found->has_value()) return fail(state, kNoNewerVersion);
    const UpdateRelease release = **found;

    // The version names a folder in the shared temporary folder: only a
    // semantic version (letters, digits, "-", "." and "+", no empty identifier) may.
    if (auto parsed = SemVer::parse(release.version); !parsed) {
        // E.g. "1.4.0" passes, while "1..4" is refused before any folder is named after it.
        return fail(state, "the new version \"" + release.version + "\" is not a semantic version (" +
                               parsed.error() + "); nothing was installed");
    }
    set(state, [&](UpdateState& record) {
        // Clears the error and counters an earlier attempt may have left.
        record.version = release.version;
        record.error.reset();
        record.state = "downloading";
        record.downloaded = 0;
        record.total = 0;
    });

    // Each chunk adds its length to downloaded; total follows the content length whenever one is
    // given. The third callback switches to "installing" during the download.
    auto bytes = (*updater)->download(
        release,
        [&](std::size_t length, std::optional<std::uint64_t> content_length) {
            set(state, [&](UpdateState& record) {
                record.downloaded += length;
                if (content_length) record.total = *content_length;
            });
        },
        [&] { set(state, [](UpdateState& record) { record.state = "installing"; }); });
    if (!bytes) return fail(state, bytes.error());
    set(state, [](UpdateState& record) { record.state = "installing"; });

    // E.g. version 1.4.0 gives <temp>/tavrel-app-update-1.4.0.
    const auto folder = platform::temp_dir() / ("tavrel-app-update-" + release.version);
    const auto installer = folder / platform::installer_file_name();
    std::string own_error;
    // A failure to create or write keeps its text and falls back to the updater's install; only a
    // failed privacy check ends the task.
    if (auto created = platform::create_program_folder(folder); !created) {
        own_error = created.error();
    } else if (auto checked = platform::check_private_dir(folder); !checked) {
        // Another user could swap the installer before it starts: nothing is
        // written or started from such a folder, by either way.
        return fail(state, "the update folder cannot be used safely: " + checked.error());
    } else if (auto written = platform::write_program_file(folder, installer.filename().string(), *bytes);
               !written) {
        own_error = written.error();
    } else {
        platform::Command command;
        command.program = installer;
        command.args = {"/P", "/R", "/UPDATE"};
        if (auto started = platform::spawn_detached(command); !started) {
            own_error = "could not start the installer outside the app: " + started.error();
        } else {
            set(state, [](UpdateState& record) { record.state = "done"; });
            // The installer already runs detached, so the app ends with code 0 instead of waiting.
            app->exit(0);
            return;
        }
    }

    // Reached only after one of the three failures, so the error reads "<own reason>; <install
    // reason>".
    if (auto installed = (*updater)->install(release, *bytes); !installed)
        return fail(state, own_error + "; " + installed.error());
    set(state, [](UpdateState& record) { record.state = "done"; });
    // Restarts only after the updater's own install succeeds.
    app->restart();
}

}  // namespace tavrel
