// What a catalog read whole must hold before it is used: its components' names, and
// only the patterns, paths and rules that it may name.
#pragma once

#include "catalog/catalog.h"
#include "error/app_error.h"

namespace velkaro {

// InvalidPath "the component {} is not a Durnevaro package" for the first component
// outside the mod pack's namespace, then for the first whose id a manifest item cannot
// hold or whose packageId equals an earlier one's, letter case aside. Drops the owned
// patterns and paths, conflict rules and dependencies that it may not hold, and the
// previews folder.
Status check_catalog(Catalog& catalog);

}  // namespace velkaro
