// The page's asset table, generated at build time from the page's build output.
#pragma once

#include "framework_core/asset_table.h"

namespace velkaro {

const AssetTable& page_assets();

}  // namespace velkaro
