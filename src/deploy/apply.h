// Applying the mod pack's downloaded packages to a client.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "deploy/staging.h"
#include "error/app_error.h"
#include "releases/release.h"

namespace velkaro {

struct ApplyPlan {
  std::filesystem::path state_dir;
  GameClient client;
  Catalog catalog;
  std::string release_version;
  std::vector<DownloadedPackage> packages;
  // Components whose packages go to the parked folder.
  std::set<std::string> parked_ids;
  // A full installation or update (every mod-pack file retired); false when packages
  // are added to an installation (only other versions of the same components retired).
  bool replace = true;
  // How the commit moves files; tests make a step of the undo fail through it.
  // Empty: the commit moves through handles of its folders.
  MoveFile move{};
};

// Stages every package (parked ones into the parked folder, the others into the mods
// folder), commits them with the files they supersede retired, then rebuilds
// manifest.ini (modpack = the release version, date = now) and writes client.ini.
// A path recorded in the manifest is retired only when resolves_inside_client holds
// for it; the staged files themselves are never retire candidates. Staging and commit
// work only in folders that really lie inside the client (the parked folder inside the
// state folder), tested on the folders as they open them.
// The retired files are deleted only once manifest.ini and client.ini are written; a
// failure up to there undoes the whole change (the packages, the two files as they were)
// and returns its error, or RollbackFailed when the undo failed too.
// Returns the package ids in list order.
Result<std::vector<std::string>> apply_packages(const ApplyPlan& plan);

}  // namespace velkaro
