/*
 * Read-only configuration values of the application; build_app_context copies each into the
 * context, including both lists.
 */
#pragma once
// The configuration values compiled in from config/app.json.

#include <string>
#include <vector>

namespace tavrel::app_config_values {

extern const char* const kProductName;
extern const char* const kIdentifier;
// Must parse as SemVer, or building the context throws.
extern const char* const kVersion;
extern const char* const kPackageName;
extern const char* const kDescription;
extern const char* const kAuthors;
extern const char* const kFrontendDist;
extern const char* const kPubkey;
extern const char* const kInstallMode;

const std::vector<std::string>& bundle_icons();
const std::vector<std::string>& updater_endpoints();

}  // namespace tavrel::app_config_values
