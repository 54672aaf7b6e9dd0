// Applying the mod pack's downloaded packages to a client.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "deploy/change_steps.h"
#include "deploy/commit.h"
#include "deploy/manifest.h"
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
  // How the commit moves files; tests stop the commit at a chosen move through it.
  // Empty: the commit moves through handles of its folders.
  MoveFile move{};
  // What else the change brings, on the same record before its commit point.
  struct Extras {
    // Placed into the mods folder with the packages: other authors' libraries, and
    // copies carried over from another mods folder of the client.
    std::vector<StagedPackage> files;
    std::vector<CopyItem> copies;
    // Set aside with the files the packages replace: outdated library copies.
    std::vector<std::filesystem::path> retire;
    // Entries of the client that go with the change: other authors' mods the user chose.
    std::vector<std::filesystem::path> remove;
    // Written in the state folder before the manifest: licence notices.
    std::vector<StateFile> state_files;
    // Applied to the manifest once it is rebuilt from the folders: the libraries' entries.
    std::function<void(InstallManifest&)> edit_manifest;
  } extras{};
};

// What a change of the packages left, as it wrote it.
struct AppliedPackages {
  // The package ids in list order.
  std::vector<std::string> ids;
  InstallManifest manifest;
  OwnerIndex mods;
  OwnerIndex parked;
};

// One change on one work record: stages every package (parked ones into the parked
// folder, the others into the mods folder) and the extras, sets aside the files they
// supersede and places them, sets aside the entries that go, writes the state files,
// then rebuilds manifest.ini (modpack = the release version, date = now) and writes
// client.ini; after those the commit point, and what was set aside goes. A path
// recorded in the manifest is retired only when resolves_inside_client holds for it;
// the staged files themselves are never retire candidates. Staging and commit work only
// in folders that really lie inside the client (the parked folder inside the state
// folder), tested on the folders as they open them. A failure up to the commit point
// undoes the whole change from the record and returns its error, or RollbackFailed when
// the undo failed too; nothing after it fails the change.
Result<AppliedPackages> apply_packages(const ApplyPlan& plan, recovery::WorkRecord& record);

}  // namespace velkaro
