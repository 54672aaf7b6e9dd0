// The one test that every remover of the mod pack's recorded files makes before it
// deletes, retires or moves a path taken from a record (manifest.ini, snapshot.ini):
// installation (apply_packages), uninstallation, snapshot restore and component
// toggling call it, so that an edited record or a link inside the client cannot make
// the manager delete files elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "fsx/fsx.h"

namespace velkaro {

// True when the path is absolute, names an entry (its last component is neither empty,
// "." nor "..") and its parent folder, with every link on the way resolved, lies inside
// the real path of the client folder by whole components (the client folder itself
// counts as inside). The text of the path is not trusted: "<client>/mods/link/x.mtmod"
// is outside when mods/link points out of the client. A parent or client folder that
// cannot be resolved (missing, unreadable) gives false: there is nothing to remove.
// The last component is not resolved: a link there is itself the entry to remove.
bool resolves_inside_client(const std::filesystem::path& path, const std::filesystem::path& client_folder);

// resolves_inside_client for the many recorded paths of one operation: the client
// folder is resolved once and each parent folder once, since the records of a client
// share a few folders.
class ClientRemovalGuard {
 public:
  explicit ClientRemovalGuard(const std::filesystem::path& client_folder);
  bool allows(const std::filesystem::path& path);
  // The open folder lies inside the client folder (or is it) where it is now: the test
  // for a folder that is then worked on through its handle, so no swap between the test
  // and the work can take the work elsewhere.
  bool allows_folder(const fsx::FolderHandle& folder) const;

 private:
  // None when the client folder cannot be resolved.
  std::optional<std::filesystem::path> client_;
  // A parent folder's text to whether it resolves inside the client.
  std::unordered_map<std::string, bool> parents_;
};

}  // namespace velkaro
