// The updater's configuration, read from the application context's "updater"
// settings while the application is built. The updater built on it lives in
// updater/.
#include "framework/app.h"
#include "framework/plugins.h"
#include "updater/updater_api.h"

namespace tavrel {
namespace {

// Fetches the "updater" entry of the application's plugin settings during initialize, parses it
// and hands the result to the host; a missing entry or a parse error fails initialization.
class UpdaterPlugin final : public Plugin {
public:
    std::string name() const override { return "updater"; }

    Result<void> initialize(PluginHost& host) override {
        const auto& plugins = host.app().context().config.plugins;
        const auto found = plugins.find("updater");
        if (found == plugins.end()) return make_error("the configuration has no \"updater\" settings");
        auto config = parse_updater_config(found->second);
        if (!config) return make_error(config.error());
        host.provide_updater_config(std::move(*config));
        return {};
    }
};

}  // namespace

// Each key must be one of the four known ones, and any other key is an error. Required keys are
// checked after the loop, then the default mode is filled in, then the endpoint schemes are
// checked.
Result<UpdaterConfig> parse_updater_config(const nlohmann::json& settings) {
    if (!settings.is_object()) return make_error("the updater settings are not an object");
    UpdaterConfig config;
    for (const auto& [key, value] : settings.items()) {
        if (key == "endpoints") {
            // An empty array is refused here; an absent key is caught after the loop.
            if (!value.is_array() || value.empty()) return make_error("\"endpoints\" must list at least one URL");
            for (const auto& endpoint : value) {
                if (!endpoint.is_string()) return make_error("every entry of \"endpoints\" must be a string");
                config.endpoints.push_back(endpoint.get<std::string>());
            }
        } else if (key == "pubkey") {
            // Only checked to be non-empty; the key is not decoded here.
            if (!value.is_string() || value.get<std::string>().empty())
                return make_error("\"pubkey\" must be a non-empty string");
            config.pubkey = value.get<std::string>();
        } else if (key == "windows") {
            if (!value.is_object()) return make_error("\"windows\" must be an object");
            // An empty "windows" object is accepted and leaves the default mode.
            for (const auto& [inner, mode] : value.items()) {
                if (inner != "installMode") return make_error("unknown updater setting \"windows." + inner + "\"");
                if (!mode.is_string()) return make_error("\"windows.installMode\" must be a string");
                const auto text = mode.get<std::string>();
                if (text != "passive" && text != "basicUi" && text != "quiet")
                    return make_error("\"windows.installMode\" must be passive, basicUi or quiet");
                config.windows_install_mode = text;
            }
        } else if (key == "dangerousInsecureTransportProtocol") {
            if (!value.is_boolean()) return make_error("\"dangerousInsecureTransportProtocol\" must be true or false");
            config.insecure_transport_allowed = value.get<bool>();
        } else {
            return make_error("unknown updater setting \"" + key + "\"");
        }
    }
    if (config.endpoints.empty()) return make_error("the updater settings have no \"endpoints\"");
    if (config.pubkey.empty()) return make_error("the updater settings have no \"pubkey\"");
    // "passive" applies when no mode was given.
    if (config.windows_install_mode.empty()) config.windows_install_mode = "passive";
    // The prefix test is case-sensitive; when insecure transport is allowed, any string passes.
    if (!config.insecure_transport_allowed) {
        for (const auto& endpoint : config.endpoints)
            if (endpoint.rfind("https://", 0) != 0)
                return make_error("the update endpoint \"" + endpoint + "\" is not an https URL");
    }
    return config;
}

// Each call makes a new plug-in that holds no state.
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace tavrel
