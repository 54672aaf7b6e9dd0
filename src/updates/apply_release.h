// Applying a newer release to an installed client while keeping the user's choice, and
// carrying the manager's libraries of other authors to a new mods folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "error/app_error.h"
#include "releases/release.h"

namespace velkaro {

struct Manager;

// Every field copied.
Release clone_release(const Release& release);

// The given ids and, transitively, the dependencies of each, keeping only ids that name
// a catalog component; each component's dependencies are followed once.
std::set<std::string> known_component_closure(const std::vector<CatalogComponent>& components,
                                              const std::vector<std::string>& ids);

// Copies the manager's intact libraries recorded in manifest.ini from the old mods folder
// into the client's mods folder; an existing target is never overwritten and the
// manifest is not changed. The copied file names in manifest order.
Result<std::vector<std::string>> carry_dependencies(const std::filesystem::path& state_dir,
                                                    const ClientContext& context, const Catalog& catalog,
                                                    const std::filesystem::path& old_mods_dir);

// The caller holds the operation lock. Refreshes the catalog, works out the selection
// from disk and manifest.ini, downloads every package and outdated library into memory,
// checks the game again, takes an automatic snapshot and applies the packages (the
// snapshot restored when their own undo fails); then carries and refreshes the libraries,
// whose failures are only logged. The ids that were applied.
Result<std::vector<std::string>> apply_release(Manager& manager, const std::filesystem::path& client_path,
                                               Release release);

}  // namespace velkaro
