/*
 * Removes a file or a folder tree in two passes: the first records the tree as nested nodes, the
 * second walks those nodes and deletes. Both go down level by level from an open parent descriptor
 * instead of resolving full paths again. An entry that is missing when listed leaves no root node,
 * and removal then succeeds without doing anything. The removal pass ends at the first error, and
 * what it deleted before that stays deleted.
 */
#include "fsx/pinned_folder.h"

#include <fcntl.h>

#include "fsx/folder_internal.h"
#include "fsx/paths.h"

namespace velkaro::fsx {
using namespace detail;

namespace {

// The entry `name` of the open folder with everything below it; nothing for a missing
// entry. A folder that cannot be listed in full is the error.
Result<std::optional<ListedRemoval::Node>> list_node(int parent, const std::string& name, const fs::path& path) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<ListedRemoval::Node>();
    return std::unexpected(io_error_at(errno, path));
  }
  ListedRemoval::Node node{name, kind_of_mode(st.st_mode) == Kind::Folder, {}};
  if (!node.folder) return std::optional<ListedRemoval::Node>(std::move(node));
  int fd = open_folder_at(parent, name.c_str());
  if (fd < 0) {
    // The entry can vanish between the fstatat above and this open, which counts the same as never
    // having been there.
    if (errno == ENOENT) return std::optional<ListedRemoval::Node>();
    // No longer a folder: the entry itself goes.
    if (errno == ELOOP || errno == ENOTDIR) return std::optional<ListedRemoval::Node>(ListedRemoval::Node{name, false, {}});
    return std::unexpected(io_error_at(errno, path));
  }
  Listing listing(fd);
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path));
  std::vector<std::string> names;
  while (const struct dirent* entry = listing.next()) names.emplace_back(entry->d_name);
  // next() returns null at the end and on failure alike, and errno tells which. It is checked
  // before the children are visited, since their calls change errno.
  if (errno != 0) return std::unexpected(io_error_at(errno, path));
  for (const auto& child : names) {
    auto listed = list_node(listing.fd(), child, path / child);
    if (!listed) return std::unexpected(listed.error());
    // A child that vanished after its name was read comes back as an empty optional and is left
    // out of the tree.
    if (*listed) node.children.push_back(std::move(**listed));
  }
  return std::optional<ListedRemoval::Node>(std::move(node));
}

// Removes what the node lists; 0 or an errno value.
int remove_node(int parent, const ListedRemoval::Node& node) {
  if (!node.folder) {
    int e = unlink_entry(parent, node.name.c_str(), nullptr);
    // Listed as something other than a folder, but a folder stands there now: it goes with its
    // contents.
    return e == EISDIR ? remove_folder_at(parent, node.name.c_str(), nullptr) : e;
  }
  int fd = open_folder_at(parent, node.name.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (errno == ELOOP || errno == ENOTDIR) return unlink_entry(parent, node.name.c_str(), nullptr);
    return errno;
  }
  Fd folder(fd);
  // Children go first, because unlinkat with AT_REMOVEDIR takes only an empty folder.
  for (const auto& child : node.children) {
    if (int e = remove_node(folder.get(), child); e != 0) return e;
  }
  if (::unlinkat(parent, node.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  // Something came in since the listing: it goes with its folder.
  if (errno == ENOTEMPTY || errno == EEXIST) return remove_folder_at(parent, node.name.c_str(), nullptr);
  return errno;
}

}  // namespace

Result<ListedRemoval> ListedRemoval::list(const fs::path& path) {
  if (auto ok = check_removable_path(path); !ok) return std::unexpected(ok.error());
  ListedRemoval out;
  out.path_ = without_trailing_separators(path);
  Fd parent(::open(through_held(out.path_.parent_path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    // With no parent folder there is nothing to remove: root_ stays empty and the result is a
    // success.
    if (fsx::is_missing(errno)) return out;
    return std::unexpected(io_error_at(errno, path));
  }
  auto node = list_node(parent.get(), out.path_.filename().native(), out.path_);
  if (!node) return std::unexpected(node.error());
  out.root_ = std::move(*node);
  return out;
}

Result<ListedRemoval> ListedRemoval::list_in(const PinnedFolder& folder, const std::string& name) {
  ListedRemoval out;
  out.path_ = folder.path() / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, out.path_));
  auto node = list_node(folder.fd(), name, out.path_);
  if (!node) return std::unexpected(node.error());
  out.root_ = std::move(*node);
  return out;
}

Status ListedRemoval::remove() const {
  if (!root_) return {};
  // list_in does not make this check, so a listing it filled meets it here for the first time.
  if (auto ok = check_removable_path(path_); !ok) return ok;
  // O_PATH asks for no read permission on the parent, which serves only as the starting point for
  // reaching the entry by name.
  Fd parent(::open(through_held(path_.parent_path()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (fsx::is_missing(errno)) return {};
    return std::unexpected(io_error_at(errno, path_));
  }
  if (int e = remove_node(parent.get(), *root_); e != 0) return std::unexpected(io_error_at(e, path_));
  return {};
}

Status ListedRemoval::remove_in(const PinnedFolder& folder) const {
  if (!root_) return {};
  // The entry is looked up in the folder passed in, whichever one was listed; path_ serves only to
  // name the place in an error.
  if (int e = remove_node(folder.fd(), *root_); e != 0) return std::unexpected(io_error_at(e, path_));
  return {};
}

}  // namespace velkaro::fsx
