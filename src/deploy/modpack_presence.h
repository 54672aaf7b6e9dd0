// Whether the mod pack counts as installed in a client.
#pragma once

#include <filesystem>
#include <optional>

#include "catalog/ownership.h"
#include "deploy/manifest.h"
#include "error/app_error.h"

namespace velkaro {

// manifest.ini exists and records a component of the mod pack or has a package of it
// behind it. The manifest alone is not enough: a rollback to the snapshot taken before the
// first installation keeps it with no component and nothing behind it. One that records
// components whose packages are all gone still counts: they are missing, and the conflict
// report offers them back from the snapshots.
bool counts_as_installed(bool has_manifest, bool records_components, bool holds_packages);

// Whether a folder holds directly a file of the mod pack (a catalog component's or one that
// the owned patterns name). A missing folder holds none; one that cannot be listed, its error.
Result<bool> holds_package(const std::filesystem::path& folder, const PackageMatcher& matcher);

// Whether the manifest counts (counts_as_installed): it records a component, else a package
// lies behind it: in the client's mods folder, in the mods
// folder the manifest records where that is another game version's beside it (a client
// that moved to another game version keeps its packages there until it is migrated), or
// parked; the folders are listed in that order until one holds a package.
Result<bool> manifest_counts(const InstallManifest& manifest, const std::filesystem::path& state_dir,
                             const std::filesystem::path& mods_dir, const PackageMatcher& matcher);
// The same for a caller that holds the owner indexes of the client's mods folder and of the
// parked folder: a component's package in either answers without a listing, and only
// otherwise are the folders listed, with a matcher of the catalog built then.
Result<bool> manifest_counts(const InstallManifest& manifest, const std::filesystem::path& state_dir,
                             const std::filesystem::path& mods_dir, const OwnerIndex& mods,
                             const OwnerIndex& parked, const Catalog& catalog);

// The manifest as read_manifest gives it where the mod pack counts as installed; none
// where there is no manifest or it does not count. The folders are listed only for a
// manifest that records no component.
Result<std::optional<InstallManifest>> read_installed_manifest(const std::filesystem::path& state_dir,
                                                               const std::filesystem::path& mods_dir,
                                                               const PackageMatcher& matcher);

}  // namespace velkaro
