/*
 * The package identity fixed at build time, its version already parsed as SemVer.
 */
#pragma once

#include <string>

#include "context/semver.h"

namespace tavrel {

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

}  // namespace tavrel
