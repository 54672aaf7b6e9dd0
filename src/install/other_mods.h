// Other authors' mods in a client: the one rule for what the user may have the manager
// remove, and the check of the paths an installation is asked to remove.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "conflicts/conflict_report.h"
#include "dependencies/dependency_state.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

struct OtherMod {
  std::filesystem::path path;
  // The entry's name, invalid UTF-8 replaced.
  std::string name;
  // A folder that is not a link, as the listing tells.
  bool is_dir = false;
  PackageLocation location = PackageLocation::Mods;
};

// The entries directly in the mods folder whose names the catalog does not own, and
// every entry directly in res_mods, sorted by path component by component. A missing
// folder gives nothing; one that cannot be listed, its error.
Result<std::vector<OtherMod>> list_other_mods(const GameClient& client, const Catalog& catalog);

// The state of every catalog library in the mods folder, in catalog order; the first
// failed walk of the folder is the error.
Result<std::vector<DependencyStatus>> dependency_statuses(const std::filesystem::path& mods_dir,
                                                          const InstallManifest* manifest, const Catalog& catalog);

// Drops the entries named (ASCII case ignored) like a library file the manager
// installed, current or outdated: those are the manager's, not another author's.
std::vector<OtherMod> without_own_libraries(std::vector<OtherMod> mods, const std::vector<DependencyStatus>& statuses);

// Every path must name, by same_path, an entry of a fresh list_other_mods that is not
// one of the manager's own library files; the first that does not fails with
// InvalidPath "{} is not in the reviewed list". Returns the matched entries' own paths,
// in request order: only those are ever copied or removed.
Result<std::vector<std::filesystem::path>> check_reviewed_paths(const std::filesystem::path& state_dir,
                                                                const GameClient& client, const Catalog& catalog,
                                                                const std::vector<std::filesystem::path>& paths);

// {"path", "name", "isDir", "location"}.
OrderedJson serialize_other_mod(const OtherMod& mod);

}  // namespace velkaro
