// Uninstalling the mod pack: from one client at the page's request, and from every
// recorded client in the uninstall-only start-up mode.
#pragma once

#include <filesystem>
#include <vector>

#include "error/app_error.h"
#include "json/json_io.h"
#include "install/modpack_removal.h"

namespace velkaro {

struct Manager;

// Under the operation lock: the client (game not running), the optional restore of its
// newest snapshot, the removal of the mod pack, the optional removal of the configuration
// (its roaming copies too when no other client has the mod pack), then the client state
// folder with its snapshots. Answers the current patch report.
Result<OrderedJson> uninstall_modpack(Manager& manager, const UninstallRequest& request);

// Another folder under <state root>/clients than this client's holds a manifest.ini; false
// without a clients folder, the error when it cannot be listed.
Result<bool> another_client_has_modpack(const std::filesystem::path& state_root, const std::filesystem::path& state_dir);

// The client state folders under <state root>/clients, in listing order; none without a
// clients folder, the error when it cannot be listed.
Result<std::vector<std::filesystem::path>> list_uninstall_client_dirs(const std::filesystem::path& state_root);

// "--uninstall-mods": removes the mod pack from every client that has a client state
// folder and then that folder, each client as one change (state/client_change: its
// folders held, what a killed change left settled) that never looks at the game: the
// uninstaller checked it. A folder whose client could not be cleaned is kept (and
// logged), so that a later run can try again; the exit status is 1 when any client
// failed, else 0.
int uninstall_mods(const std::filesystem::path& state_root);

}  // namespace velkaro
