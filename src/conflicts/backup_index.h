// The copies of the mod pack's packages that a client's snapshots hold, and the choice
// of the copy that may be restored.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/ownership.h"
#include "deploy/manifest.h"
#include "error/app_error.h"

namespace velkaro {

struct BackupCopy {
  std::string snapshot;
  std::filesystem::path path;
};

// Component id to its copies: newest snapshot first, within one snapshot its "modpack"
// folder, then its "mods" folder, then its parked packages ("disabled").
using BackupIndex = std::map<std::string, std::vector<BackupCopy>>;

// The files directly in each snapshot's "modpack", "mods" and "disabled" folders that
// belong to a component. A part that is missing offers nothing; a backups folder or a
// part that cannot be listed in full, or a snapshot.ini that cannot be read, is the error.
Result<BackupIndex> build_backup_index(const std::filesystem::path& state_dir, const PackageMatcher& matcher);
Result<BackupIndex> build_backup_index(const std::filesystem::path& state_dir, const Catalog& catalog);

// The first copy whose SHA-256 is the catalog's digest of the component (ASCII case
// ignored), hashing one copy after another; without a catalog digest the first copy.
std::optional<BackupCopy> find_verified_copy(const std::vector<CatalogComponent>& components, std::string_view id,
                                             const std::vector<BackupCopy>& copies);

// The package file name the manifest lists for each component that owns one.
std::map<std::string, std::string> listed_packages(const InstallManifest& manifest, const PackageMatcher& matcher);

// The copy a component's package comes back from, with the digest it must have (none when
// nothing tells it). For a missing package the manifest may list its name, `listed`: when
// that is not the catalog's file (a restore went back to an older release), the catalog's
// digest is not its digest, so the newest copy of that very name is taken. Else
// find_verified_copy.
struct RestorableCopy {
  BackupCopy copy;
  std::optional<std::string> sha256;
};
std::optional<RestorableCopy> find_restorable_copy(const std::vector<CatalogComponent>& components, std::string_view id,
                                             const std::vector<BackupCopy>& copies,
                                             const std::optional<std::string>& listed);

}  // namespace velkaro
