#pragma once
// The updater plug-in's builder and updater: the release check against the
// feed, the installer download with its signature check, and the updater's
// own way of starting an installer.

#include <memory>
#include <string>
#include <vector>

#include "framework/plugins.h"
#include "framework/updater/download.h"
#include "updater/updater_api.h"

namespace tavrel {

struct UpdaterLimits {
    TransferLimits feed{.max_bytes = 1024 * 1024,
                        .connect_timeout = std::chrono::seconds(30),
                        .total_timeout = std::chrono::seconds(60),
                        .stall_timeout = std::chrono::seconds(30)};
    // Room for a full desktop installer; a slow line gets an hour.
    TransferLimits installer{.max_bytes = 1024ull * 1024 * 1024,
                             .connect_timeout = std::chrono::seconds(30),
                             .total_timeout = std::chrono::hours(1),
                             .stall_timeout = std::chrono::seconds(60)};
};

std::unique_ptr<UpdaterBuilder> make_curl_updater_builder(UpdaterConfig config, std::string current_version,
                                                          UpdaterLimits limits = {});

// The installer's arguments for an install mode of the settings.
std::vector<std::string> installer_arguments(const std::string& install_mode);

}  // namespace tavrel
