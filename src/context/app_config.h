#pragma once
// The framework configuration compiled into the program, and the updater's
// settings stored in it.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;

    // {"endpoints":[...],"pubkey":"...","windows":{"installMode":"..."}}
    nlohmann::json to_json() const;
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::filesystem::path frontend_dist;
    std::vector<std::string> bundle_icons;
    // Plug-in name to its settings; ordered by name, byte for byte.
    std::map<std::string, nlohmann::json> plugins;
};

}  // namespace tavrel
