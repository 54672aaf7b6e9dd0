// Taking the mod pack out of one game client, and the request that asks for it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "deploy/manifest.h"
#include "error/app_error.h"
#include "fsx/fsx.h"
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

// remove_path of an entry whose folder lies inside the client folder (links resolved, and
// the folder then held by its handle); nothing is done when it lies elsewhere.
Status remove_inside_client(const std::filesystem::path& path, const std::filesystem::path& client_folder);

// The same entry listed in full now and removed later, through its held folder.
struct ListedInside {
  fsx::PinnedFolder folder;
  fsx::ListedRemoval removal;
  std::string name;
  Status remove() const { return removal.remove_in(folder); }
};
// None when the entry's folder lies elsewhere or is missing.
Result<std::optional<ListedInside>> list_inside_client(const std::filesystem::path& path,
                                                       const std::filesystem::path& client_folder);

// What remove_modpack_files takes out of a client, found and listed before anything goes:
// a folder that cannot be listed fails the removal with nothing removed.
struct ModpackRemoval {
  // The manifest without the entries of the libraries the manager installed.
  std::optional<InstallManifest> manifest;
  std::vector<std::filesystem::path> libraries;
  std::vector<ListedInside> notices;
  std::vector<std::filesystem::path> packages;
  fsx::ListedRemoval parked;
  // The mod pack's in-game configuration folder, where the caller has it go too.
  std::optional<ListedInside> configs;
};
Result<ModpackRemoval> plan_modpack_removal(const std::filesystem::path& state_dir, const GameClient& client,
                                            const Catalog& matcher);
// Removes what the plan names, in order: libraries, their notices, the manifest's
// entries, the packages, the parked folder, the configuration folder. All of it is on a
// work record in the state folder before the first removal, so the first failure (or a
// kill) ends it with the rest left for the next settling to remove. The removed paths.
Result<std::vector<std::filesystem::path>> run_modpack_removal(const ModpackRemoval& plan,
                                                               const std::filesystem::path& state_dir,
                                                               const GameClient& client);

// Removes the manager's intact copies of other authors' libraries with their licence
// notices (and drops their entries from the manifest), every regular file the matcher
// owns among the recorded files and directly in the mods folder, and the parked folder.
// Nothing outside the client folder is removed: a recorded path whose folder resolves
// elsewhere is passed over. Everything is listed before the first removal; the first
// failure of a removal ends it, and the next settling removes the rest. The removed paths.
Result<std::vector<std::filesystem::path>> remove_modpack_files(const std::filesystem::path& state_dir,
                                                                const GameClient& client, const Catalog& matcher);

}  // namespace velkaro
