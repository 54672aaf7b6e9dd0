#include "snapshots/snapshot_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "install/removal_guard.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// Both canonical: a component-wise prefix test.
bool under(const fs::path& real, const fs::path& root) {
  auto pi = real.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == real.end() || *pi != *ri) return false;
  }
  return true;
}

// A FIFO, socket or device: never opened to copy (a read would block or never end), as
// copy_tree passes them over below a folder.
bool is_special_file(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

}  // namespace

bool lands_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  fs::path existing = path.lexically_normal().parent_path();
  while (!existing.empty() && !fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
  fs::path real = fs::canonical(existing, ec);
  return !ec && under(real, root);
}

Status copy_entry_unfollowed(const fs::path& source, const fsx::PinnedFolder& into, const std::string& name,
                             const fs::path& client_folder) {
  auto refuse = [&] {
    return std::unexpected(
        new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to copy {}", display_path(source))));
  };
  if (!resolves_inside_client(source, client_folder)) return refuse();
  // The folder of the entry is held from here on: a link swapped in cannot lead elsewhere.
  auto from = fsx::PinnedFolder::open(source.parent_path(), client_folder);
  if (!from) return error_code(from.error()) == ErrorCode::InvalidPath ? refuse() : std::unexpected(from.error());
  return fsx::copy_entry(*from, source.filename().native(), into, name);
}

Status copy_missing_entries(const fsx::PinnedFolder& source, const fs::path& target, const fs::path& client_folder) {
  auto names = source.entry_names();
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return {};
  auto folder = fsx::PinnedFolder::make(target, client_folder);
  if (!folder) return std::unexpected(folder.error());
  for (const auto& name : *names) {
    if (folder->has_entry(name) || is_special_file(source, name)) continue;
    if (auto r = fsx::copy_entry(source, name, *folder, name); !r) return r;
  }
  return {};
}

}  // namespace velkaro
