/*
 * Compares resolved locations: the constructor resolves the client folder, allows resolves a
 * path's parent and remembers the answer, and allows_folder asks an open handle afresh.
 */
#include "deploy/removal_guard.h"

#include <system_error>

#include "fsx/paths.h"

namespace velkaro {

namespace fs = std::filesystem;

bool resolves_inside_client(const fs::path& path, const fs::path& client_folder) {
  return ClientRemovalGuard(client_folder).allows(path);
}

ClientRemovalGuard::ClientRemovalGuard(const fs::path& client_folder) {
  std::error_code ec;
  fs::path real = fs::canonical(fsx::through_held(client_folder), ec);
  // On failure client_ stays empty, and both tests then refuse everything.
  if (!ec) client_ = std::move(real);
}

bool ClientRemovalGuard::allows(const fs::path& path) {
  if (!client_ || !path.is_absolute()) return false;
  const fs::path name = path.filename();
  // "/c/mods/" ends in an empty component and is refused.
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path folder = path.parent_path();
  if (auto known = parents_.find(folder.native()); known != parents_.end()) return known->second;
  bool inside = false;
  std::error_code ec;
  const fs::path parent = fs::canonical(fsx::through_held(folder), ec);
  if (!ec) inside = fsx::lies_within(parent, *client_);
  // Failed resolutions are remembered too, so a folder that appears later stays refused by this
  // guard.
  parents_.emplace(folder.native(), inside);
  return inside;
}

bool ClientRemovalGuard::allows_folder(const fsx::FolderHandle& folder) const {
  if (!client_) return false;
  auto real = folder.real_path();
  return real && fsx::lies_within(*real, *client_);
}

}  // namespace velkaro
