// Applying a newer release to an installed client while keeping the user's choice, and
// carrying the manager's libraries of other authors to a new mods folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "deploy/change_steps.h"
#include "deploy/manifest.h"
#include "error/app_error.h"
#include "releases/release.h"

namespace velkaro {

struct Manager;
class ClientChange;

// Every field copied.
Release clone_release(const Release& release);

// The copies that carry the manager's intact libraries recorded in the manifest from the
// old mods folder into the client's mods folder, in manifest order, for the change that
// moves the packages: none where the two are one folder, where a file of that name
// stands in the client's mods folder already (never written over), or for an id in
// `except` (installed anew by the same change). A recorded library that cannot be read
// fails it.
Result<std::vector<CopyItem>> carried_libraries(const InstallManifest* manifest, const std::filesystem::path& mods_dir,
                                        const std::filesystem::path& old_mods_dir,
                                        const std::vector<std::string>& except = {});

// Within the change's locks, with what a killed change left settled. Refreshes the catalog, works out the selection
// from disk and manifest.ini, downloads every package and outdated library into memory,
// checks the game again, takes an automatic snapshot and applies the packages with the
// libraries carried to a new mods folder and the outdated ones replaced, as one change
// (the snapshot restored when its undo fails). The ids that were applied.
Result<std::vector<std::string>> apply_release(Manager& manager, ClientChange& change, Release release);

}  // namespace velkaro
