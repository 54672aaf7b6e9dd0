// Replacing the cached component catalog with the one a release names.
#pragma once

#include "error/app_error.h"
#include "releases/release.h"

namespace velkaro {

struct Manager;

// Nothing to do without a catalog reference. Otherwise downloads it from the release
// side (at most 16 MiB), checks its digest and parse_catalog, and only then writes the
// downloaded bytes unchanged over components.json; any failure leaves the file as it was.
// The only writer of components.json.
Status refresh_catalog(const Manager& manager, const Release& release);

}  // namespace velkaro
