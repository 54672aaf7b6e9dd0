// Installing the mod pack into a client as one transaction: everything downloaded and
// verified in memory first, then an automatic snapshot, the packages committed in
// replace mode with rollback, and the reviewed other mods removed.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "components/installation_view.h"
#include "dependencies/dependency_transfer.h"
#include "deploy/apply.h"
#include "deploy/staging.h"
#include "error/app_error.h"
#include "install/install_request.h"
#include "json/json_io.h"
#include "releases/release.h"

namespace velkaro {

struct Manager;

// The release for the client's game version: none when there is none or the service
// says "waiting"; an unreachable service (any Http error) is Offline
// "the release server is unreachable".
Result<std::optional<Release>> fetch_client_release(const Manager& manager, const GameClient& client);

// The requested components with every required component and everything they need,
// directly or through others. An id that is no catalog component fails with
// UnknownComponent "unknown component {}".
Result<std::set<std::string>> resolve_selection(const std::vector<CatalogComponent>& components,
                                                const std::vector<std::string>& requested);

// The ids, in the installation's order, of the components that are not missing and,
// with a filter, in that state.
std::vector<std::string> component_ids_in_state(const Installation& installation,
                                                std::optional<ComponentState> filter);

struct InstallTransaction {
  std::filesystem::path state_dir;
  GameClient client;
  Catalog catalog;
  // Moved in and on into the commit: the downloads are never copied.
  std::vector<DownloadedPackage> packages;
  std::string release_version;
  std::vector<std::filesystem::path> remove_others;
  // Components parked before the installation: they stay parked.
  std::set<std::string> parked_ids;
  std::filesystem::path roaming_root;
  bool take_snapshot = true;
  // How the commit moves files; tests stop the commit at a chosen move through it.
  MoveFile move{};
  // The libraries installed with the packages (their bytes borrowed from the fetch).
  LibraryChange libraries{};
};

// Digests checked again, the removals checked against the reviewed list, an automatic
// snapshot when asked for or when mods are removed (only where the client has a mods
// folder or the mod pack's configuration folder), the mods folder made, then one
// change: the packages applied in replace mode with the libraries, and the reviewed mods
// removed, on the change's record. A failure is undone from it (to the snapshot when the undo
// itself failed). The snapshot goes on the client's snapshot record.
Result<AppliedPackages> run_install_transaction(InstallTransaction transaction, recovery::WorkRecord& record,
                                                recovery::WorkRecord& snapshot_record);

// The command: under the operation lock, every download verified before the game is
// checked again and the transaction runs. Answers with the new installation view.
Result<OrderedJson> install_modpack(Manager& manager, const InstallRequest& request);


}  // namespace velkaro
