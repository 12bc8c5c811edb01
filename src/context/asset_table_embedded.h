#pragma once
// The App Host's built user interface as compiled into this executable
// (generated at build time from host/dist).

#include "context/asset_table.h"

namespace tavrel {

EmbeddedAssetTable embedded_asset_table();

}  // namespace tavrel
