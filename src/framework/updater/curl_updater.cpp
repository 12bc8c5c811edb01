/*
 * Finds, downloads and starts signed installers for updates. CurlUpdaterBuilder checks the
 * settings and builds a CurlUpdater. Those settings are the endpoints, the transport rule, the
 * public key, the running version and the install mode. check asks each endpoint in turn, and the
 * first feed read without error settles the result: a newer release, or none. download fetches the
 * installer and verifies its minisign signature before returning it. install verifies the bytes
 * again, writes them into a fresh private temporary folder and starts them detached, with
 * arguments from installer_arguments.
 */
#include "framework/updater/curl_updater.h"

#include <filesystem>

#include "context/semver.h"
#include "framework/updater/feed.h"
#include "framework/updater/minisign.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace tavrel {
namespace {

// Outside text quoted in an error: printable ASCII only, and short.
std::string quote_outside(std::string_view text) {
    // Keeps at most 64 bytes, turning control and non-ASCII bytes into '?'. For example, "a\nb"
    // becomes "a?b" in quotes. Each byte of a multibyte UTF-8 character becomes its own '?', and a
    // longer text ends in an ellipsis.
    std::string out = "\"";
    for (const char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (text.size() > 64) out += "…";
    return out + "\"";
}

Result<void> check_endpoint(const std::string& url, bool insecure_allowed) {
    // The message depends on the setting: with insecure transport allowed, a rejected URL is
    // neither http nor https; without it, the URL is not https.
    if (transport_allowed(url, insecure_allowed)) return {};
    if (insecure_allowed) return make_error("the update endpoint " + quote_outside(url) + " is not an http or https URL");
    return make_error("the update endpoint " + quote_outside(url) +
                      " is not an https URL, and the updater settings do not allow an insecure transport");
}

class CurlUpdater final : public Updater {
public:
    CurlUpdater(UpdaterConfig config, MinisignPublicKey key, SemVer current, std::string current_text,
                UpdaterLimits limits)
        : config_(std::move(config)),
          key_(key),
          current_(std::move(current)),
          current_text_(std::move(current_text)),
          limits_(limits) {}

    Result<std::optional<UpdateRelease>> check() override {
        std::string errors;
        // Endpoints are tried in order. The first one that answers without error returns, even
        // when it reports no newer release. Failures are joined with "; " so the final error names
        // each endpoint's reason.
        for (const auto& endpoint : config_.endpoints) {
            auto found = check_endpoint_feed(endpoint);
            if (found) return found;
            if (!errors.empty()) errors += "; ";
            errors += found.error();
        }
        return make_error(errors);
    }

    Result<std::vector<std::uint8_t>> download(const UpdateRelease& release, ChunkCallback on_chunk,
                                               std::function<void()> on_end) override {
        // Progress and end callbacks pass straight to http_get. The body is bounded by
        // limits_.installer.
        auto bytes = http_get(transfer("the installer download", release.download_url, "application/octet-stream",
                                       limits_.installer),
                              on_chunk, on_end);
        if (!bytes) return make_error(bytes.error());
        // Verification covers the whole body, so a caller gets either bytes that match
        // release.signature or only an error.
        if (auto verified = verify_minisign(key_, release.signature, *bytes); !verified)
            return make_error(verified.error());
        return bytes;
    }

    Result<void> install(const UpdateRelease& release, std::span<const std::uint8_t> bytes) override {
        // The bytes come from the caller, not necessarily from download, so they are checked
        // against the signature again before anything is written.
        if (auto verified = verify_minisign(key_, release.signature, bytes); !verified)
            return make_error(verified.error());
        // A fresh folder of this user's own in the shared temporary folder:
        // nobody else can have placed or can swap the program inside it.
        auto dir = platform::make_private_dir(platform::temp_dir(), "tavrel-update-");
        if (!dir) return make_error("could not make a private folder for the installer: " + dir.error());
        // The folder is this attempt's alone; one that cannot serve goes again.
        auto discard = [&dir](std::string text) -> Result<void> {
            std::error_code ignored;
            std::filesystem::remove_all(*dir, ignored);
            return make_error(std::move(text));
        };
        const auto program = *dir / "installer";
        // Mode 0755 lets the written installer be run as a program.
        if (auto written = platform::write_new_file(program, bytes, 0755); !written)
            return discard("could not write the installer: " + written.error());
        platform::Command command;
        command.program = program;
        command.args = installer_arguments(config_.windows_install_mode);
        // All three standard streams go to the null device, so the installer cannot read from or
        // write to the application's terminal.
        command.stdin_mode = platform::StdioMode::null_device;
        command.stdout_mode = platform::StdioMode::null_device;
        command.stderr_mode = platform::StdioMode::null_device;
        // Success means only that the installer started; install does not wait for it to finish.
        if (auto started = platform::spawn_detached(command); !started)
            return discard("could not start the installer: " + started.error());
        return {};
    }

private:
    TransferRequest transfer(std::string what, std::string url, std::string accept, TransferLimits limits) const {
        TransferRequest request;
        request.url = std::move(url);
        request.accept = std::move(accept);
        // The running version's text forms the user agent, e.g. "Tavrel/1.4.0". The feed and the
        // installer share the same transport and CA settings.
        request.user_agent = "Tavrel/" + current_text_;
        request.what = std::move(what);
        request.insecure_transport_allowed = config_.insecure_transport_allowed;
        request.ca_file = config_.ca_file;
        request.limits = limits;
        return request;
    }

    Result<std::optional<UpdateRelease>> check_endpoint_feed(const std::string& endpoint) {
        auto body = http_get(transfer("the release feed", endpoint, "application/json", limits_.feed), {}, {});
        if (!body) return make_error(body.error());
        // The body is read as text, and only this platform's entry is taken from the feed.
        auto entry = parse_release_feed(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                                        release_platform_name());
        if (!entry) return make_error(entry.error());
        // The version later names folders and files: only a real version passes.
        auto version = SemVer::parse(entry->version);
        if (!version)
            return make_error("the release feed's version " + quote_outside(entry->version) +
                              " is not a semantic version: " + version.error());
        // Precedence follows semantic versioning. For example, a feed at 1.2.0 against running
        // 1.2.0 gives no release, while 1.3.0-beta.1 against 1.2.0 gives one. The installer URL is
        // only checked after this, so an older entry's URL is never reported.
        if (compare_precedence(*version, current_) <= 0) return std::optional<UpdateRelease>();
        if (!transport_allowed(entry->url, config_.insecure_transport_allowed))
            return make_error("the release feed's installer URL " + quote_outside(entry->url) + " is not an https URL");
        UpdateRelease release;
        release.version = version->text();
        release.current_version = current_text_;
        release.notes = std::move(entry->notes);
        release.download_url = std::move(entry->url);
        release.signature = std::move(entry->signature);
        return std::optional<UpdateRelease>(std::move(release));
    }

    UpdaterConfig config_;
    MinisignPublicKey key_;
    SemVer current_;
    std::string current_text_;
    UpdaterLimits limits_;
};

class CurlUpdaterBuilder final : public UpdaterBuilder {
public:
    CurlUpdaterBuilder(UpdaterConfig config, std::string current_version, UpdaterLimits limits)
        : config_(std::move(config)), current_version_(std::move(current_version)), limits_(limits) {}

    Result<void> set_endpoints(std::vector<std::string> urls) override {
        // An empty list or any URL the transport rule rejects is refused, and on refusal the
        // endpoints set before stay as they were.
        if (urls.empty()) return make_error("the list of update endpoints is empty");
        for (const auto& url : urls)
            if (auto allowed = check_endpoint(url, config_.insecure_transport_allowed); !allowed) return allowed;
        config_.endpoints = std::move(urls);
        return {};
    }

    Result<std::unique_ptr<Updater>> build() override {
        // The endpoints are checked here as well, since they may come straight from the settings
        // rather than through set_endpoints. The checks run in order, and the first failure is
        // returned.
        if (config_.endpoints.empty()) return make_error("the updater settings name no update endpoint");
        if (config_.windows_install_mode.empty()) config_.windows_install_mode = "passive";
        for (const auto& url : config_.endpoints)
            if (auto allowed = check_endpoint(url, config_.insecure_transport_allowed); !allowed)
                return make_error(allowed.error());
        auto key = parse_minisign_public_key_setting(config_.pubkey);
        if (!key) return make_error(key.error());
        auto current = SemVer::parse(current_version_);
        if (!current)
            return make_error("the running version " + quote_outside(current_version_) +
                              " is not a semantic version: " + current.error());
        // An unknown mode yields no arguments, and that empty list is how an unknown mode is
        // detected.
        if (installer_arguments(config_.windows_install_mode).empty())
            return make_error("the updater's install mode " + quote_outside(config_.windows_install_mode) + " is unknown");
        return std::unique_ptr<Updater>(
            std::make_unique<CurlUpdater>(config_, *key, std::move(*current), current_version_, limits_));
    }

private:
    UpdaterConfig config_;
    std::string current_version_;
    UpdaterLimits limits_;
};

}  // namespace

// Matching is exact and case-sensitive: "Passive" is unknown and gives an empty list.
std::vector<std::string> installer_arguments(const std::string& install_mode) {
    // "/UPDATE" tells the installer that it replaces an installed copy; the
    // application restarts itself afterwards, so the installer is not asked to.
    if (install_mode == "passive") return {"/P", "/UPDATE"};
    if (install_mode == "basicUi") return {"/UPDATE"};
    if (install_mode == "quiet") return {"/S", "/UPDATE"};
    return {};
}

std::unique_ptr<UpdaterBuilder> make_curl_updater_builder(UpdaterConfig config, std::string current_version,
                                                          UpdaterLimits limits) {
    return std::make_unique<CurlUpdaterBuilder>(std::move(config), std::move(current_version), limits);
}

Result<std::unique_ptr<UpdaterBuilder>> make_updater_builder(const UpdaterConfig& config,
                                                             std::string current_version) {
    // Calls the builder without a limits argument, so this never fails.
    return std::unique_ptr<UpdaterBuilder>(make_curl_updater_builder(config, std::move(current_version)));
}

}  // namespace tavrel
