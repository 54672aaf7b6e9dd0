// Replacing the cached component catalog with the one a release names.
#pragma once

#include <filesystem>

#include "error/app_error.h"
#include "releases/release.h"
#include "releases/release_endpoint.h"

namespace velkaro {

// Nothing to do without a catalog reference. Otherwise downloads it from the release
// side (at most 16 MiB), checks its digest and parse_catalog, and only then writes the
// downloaded bytes unchanged over components.json; any failure leaves the file as it was.
// The only writer of components.json.
Status refresh_catalog(const ReleaseEndpoint& service, const std::filesystem::path& state_root, const Release& release);

}  // namespace velkaro
