// Taking the mod pack out of one game client, and the request that asks for it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "clients/game_client.h"
#include "deploy/manifest.h"
#include "error/app_error.h"
#include "fsx/fsx.h"
#include "recovery/work_record.h"
#include "json/json_io.h"

namespace velkaro {

// The argument "request" of uninstall_modpack.
struct UninstallRequest {
  // None: the selected client.
  std::optional<std::filesystem::path> client_path;
  // First put the client's newest snapshot back.
  bool restore_snapshot = false;
  // Also remove the in-game configuration, and its roaming copies when no other client
  // has the mod pack.
  bool remove_config = false;
};

// An object {"clientPath", "restoreSnapshot", "removeConfig"} (other keys ignored, absent
// ones null or false) or an array of one to three values in that order; the reader's
// message otherwise.
std::expected<UninstallRequest, std::string> read_uninstall_request(const Json& value);

// What remove_modpack_files takes out of a client, found before anything goes: a folder
// that cannot be listed fails the removal with nothing removed.
struct ModpackRemoval {
  // The manifest without the entries of the libraries the manager installed.
  std::optional<InstallManifest> manifest;
  std::vector<std::filesystem::path> libraries;
  // The notice folders of those libraries in the client state folder.
  std::vector<std::filesystem::path> notices;
  std::vector<std::filesystem::path> packages;
  // The mod pack's in-game configuration folder, where the caller has it go too.
  std::optional<std::filesystem::path> configs;
};
Result<ModpackRemoval> plan_modpack_removal(const std::filesystem::path& state_dir, const GameClient& client,
                                            const Catalog& matcher);
// Sets aside on the record, in order, what the plan names: libraries, their notices, the
// packages, the parked folder, the configuration folder; then rewrites the manifest. All
// of it goes once the record's change is through, and an undo puts it back. Only what
// lies inside the client (the notices and the parked folder inside the state folder) is
// touched, through held folders, one a folder. An entry that may not be changed stays,
// its error added to `unchangeable`, and the rest goes all the same. The paths of the
// files set aside.
Result<std::vector<std::filesystem::path>> set_aside_modpack(const ModpackRemoval& plan,
                                                             const std::filesystem::path& state_dir,
                                                             const GameClient& client, recovery::WorkRecord& record,
                                                             std::vector<AppError>& unchangeable);

// What an uninstall takes out of the client opened, told by an entry's path: a package the
// catalog owns, or a library file the manifest names as the manager's.
recovery::TakenOut modpack_entries(const ClientContext& context);

// Removes the manager's intact copies of other authors' libraries with their licence
// notices (and drops their entries from the manifest), every regular file the matcher
// owns among the recorded files and directly in the mods folder, and the parked folder,
// as one change on the change's record. Nothing outside the client folder is removed: a
// recorded path whose folder resolves elsewhere is passed over. A failure before the
// commit point leaves everything in place; after it, the next settling removes the
// rest. With `drop_state_folder` the client state folder goes too, as the change's last
// step. The removed paths; once the change is through, the error of an entry that may not
// be changed and stays.
Result<std::vector<std::filesystem::path>> remove_modpack_files(const std::filesystem::path& state_dir,
                                                                const GameClient& client, const Catalog& matcher,
                                                                bool drop_state_folder, recovery::WorkRecord& record);

}  // namespace velkaro
