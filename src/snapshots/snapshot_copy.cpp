#include "snapshots/snapshot_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "install/removal_guard.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

Status make_parent(const fs::path& target) {
  std::error_code ec;
  if (fs::path parent = target.parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), target.parent_path()));
  return {};
}

// Puts the entry at the target without reading what a link points to.
Status copy_unfollowed(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(io_error_at(errno, source));
  struct stat there {};
  if (::lstat(target.c_str(), &there) == 0 && S_ISLNK(there.st_mode) && ::unlink(target.c_str()) != 0) {
    return std::unexpected(io_error_at(errno, target));
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path link = fs::read_symlink(source, ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), source));
    if (auto r = make_parent(target); !r) return r;
    if (::lstat(target.c_str(), &there) == 0 && !S_ISDIR(there.st_mode) && ::unlink(target.c_str()) != 0) {
      return std::unexpected(io_error_at(errno, target));
    }
    if (::symlink(link.c_str(), target.c_str()) != 0) return std::unexpected(io_error_at(errno, target));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = fsx::copy_tree(source, target); !r) return std::unexpected(r.error());
    return {};
  }
  return fsx::copy_path(source, target);
}

}  // namespace

namespace {

// Both canonical: a component-wise prefix test.
bool under(const fs::path& real, const fs::path& root) {
  auto pi = real.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == real.end() || *pi != *ri) return false;
  }
  return true;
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

Status copy_entry_unfollowed(const fs::path& source, const fs::path& target, const fs::path& folder) {
  if (!resolves_inside_client(source, folder)) {
    return std::unexpected(
        new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to copy {}", display_path(source))));
  }
  return copy_unfollowed(source, target);
}

Status copy_missing_entries(const fs::path& source, const fs::path& target) {
  if (!fsx::is_directory(source)) return {};
  auto folder = fsx::FolderHandle::open(source);
  if (!folder) return std::unexpected(folder.error());
  auto names = folder->entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    fs::path destination = target / name;
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) continue;
    if (auto r = copy_unfollowed(source / name, destination); !r) return r;
  }
  return {};
}

}  // namespace velkaro
