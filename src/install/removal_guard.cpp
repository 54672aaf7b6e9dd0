/*
 * Tells whether an entry lies below the client folder once links in its parent path are resolved;
 * a folder that cannot be resolved means no.
 */
#include "install/removal_guard.h"

#include <system_error>

namespace velkaro {

namespace fs = std::filesystem;

bool resolves_inside_client(const fs::path& path, const fs::path& client_folder) {
  if (!path.is_absolute()) return false;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  // The last name stays unresolved: a link counts by where it stands, not by its target.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  const fs::path client = fs::canonical(client_folder, ec);
  if (ec) return false;
  // Both are canonical: no ".", "..", links or repeated separators are left.
  auto p = parent.begin();
  // Compared by whole components, so /a/bc/x is not inside /a/b.
  for (const auto& part : client) {
    if (p == parent.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace velkaro
