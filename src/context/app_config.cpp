#include "context/app_config.h"

namespace tavrel {

nlohmann::json UpdaterSettings::to_json() const {
    // nlohmann::json keeps object keys in byte order.
    nlohmann::json object = nlohmann::json::object();
    object["endpoints"] = endpoints;
    object["pubkey"] = pubkey;
    nlohmann::json windows = nlohmann::json::object();
    windows["installMode"] = windows_install_mode;
    object["windows"] = std::move(windows);
    return object;
}

}  // namespace tavrel
