#include "snapshots/snapshot_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "deploy/removal_guard.h"
#include "fsx/paths.h"
#include "log/log.h"

namespace velkaro {
namespace fs = std::filesystem;

bool lands_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(fsx::through_held(folder), ec);
  if (ec) return false;
  fs::path existing = path.lexically_normal().parent_path();
  while (!existing.empty() && !fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
  fs::path real = fs::canonical(fsx::through_held(existing), ec);
  return !ec && fsx::lies_within(real, root);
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

Result<std::shared_ptr<const fsx::PinnedFolder>> make_folder_recorded(const fs::path& path, const fs::path& root,
                                                                      recovery::WorkRecord& record) {
  using Held = std::shared_ptr<const fsx::PinnedFolder>;
  auto there = fsx::PinnedFolder::open(path, root);
  if (there) return std::make_shared<const fsx::PinnedFolder>(std::move(*there));
  if (error_code(there.error()) == ErrorCode::InvalidPath) return std::unexpected(there.error());
  auto top = fsx::PinnedFolder::open(root, root);
  if (!top) return std::unexpected(top.error());
  Held folder = std::make_shared<const fsx::PinnedFolder>(std::move(*top));
  for (const auto& part : path.lexically_normal().lexically_relative(root.lexically_normal())) {
    if (part.empty() || part == ".") continue;
    const std::string& name = part.native();
    auto next = record.make_folder(*folder, name);
    // A link on the way: followed only while it stays inside the root.
    if (!next && next.error().sys_errno() == ELOOP) next = fsx::PinnedFolder::open(folder->path() / part, root);
    if (!next) return std::unexpected(next.error());
    folder = std::make_shared<const fsx::PinnedFolder>(std::move(*next));
  }
  return folder;
}

namespace {

enum class Entry { Missing, File, Folder, Link, Special };

Result<Entry> entry_at(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  if (S_ISREG(st.st_mode)) return Entry::File;
  if (S_ISDIR(st.st_mode)) return Entry::Folder;
  if (S_ISLNK(st.st_mode)) return Entry::Link;
  return Entry::Special;
}

// One file or link under a staged name, then renamed to its own name without replacing
// anything: something that took the name meanwhile stays, and the copy goes.
Status put_back_file(const fsx::PinnedFolder& from, const std::string& name, const fsx::PinnedFolder& into,
                     recovery::WorkRecord& record) {
  // A copy that fails part way is left to the undo: what it made is on the record.
  auto made = record.stage_copy(into, name, [&](const std::string& copy, const fsx::NameStep& filled) {
    return fsx::copy_entry(from, name, into, copy, filled);
  });
  if (!made) return std::unexpected(made.error());
  const std::string& copy = *made;
  if (auto noted = record.will_make(into, copy, name); !noted) {
    ::unlinkat(into.fd(), copy.c_str(), 0);
    return noted;
  }
  if (::renameat2(into.fd(), copy.c_str(), into.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    ::unlinkat(into.fd(), copy.c_str(), 0);
    // Someone else's entry took the name meanwhile: it stays, and is not the change's.
    if (e != EEXIST) return std::unexpected(io_error_at(e, into.path() / name));
  }
  return {};
}

Status put_back_missing(const fsx::PinnedFolder& from, const fsx::PinnedFolder& into,
                        recovery::WorkRecord& record) {
  auto names = from.entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto kind = entry_at(from, name);
    if (!kind) return std::unexpected(kind.error());
    // A link is given back as the same link, as the snapshot holds it.
    if (*kind == Entry::Missing || *kind == Entry::Special) continue;
    auto there = entry_at(into, name);
    if (!there) return std::unexpected(there.error());
    if (*kind == Entry::Folder) {
      if (*there != Entry::Missing && *there != Entry::Folder) continue;  // a file or link of that name stays; nothing is merged into it
      auto inner = from.open_folder(name);
      if (!inner) {
        // Swapped for a link or a file since it was listed: nothing to follow.
        int e = inner.error().sys_errno();
        if (e == ELOOP || fsx::is_missing(e)) continue;
        return std::unexpected(inner.error());
      }
      auto sub = record.make_folder(into, name);
      if (!sub) return std::unexpected(sub.error());
      if (auto r = put_back_missing(*inner, *sub, record); !r) return r;
      continue;
    }
    // Whatever holds the name stays; a copy an interrupted restore left beside it was
    // settled from that restore's record.
    if (*there != Entry::Missing) continue;
    if (auto r = put_back_file(from, name, into, record); !r) return r;
  }
  return {};
}

}  // namespace

Status copy_missing_entries(const fsx::PinnedFolder& source, const fs::path& target, const fs::path& client_folder,
                            recovery::WorkRecord& record) {
  auto names = source.entry_names();
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return {};
  auto folder = make_folder_recorded(target, client_folder, record);
  if (!folder) return std::unexpected(folder.error());
  return put_back_missing(source, **folder, record);
}

Status copy_missing_files(const fsx::PinnedFolder& source, const std::vector<std::string>& names, const fs::path& target,
                          const fs::path& client_folder, recovery::WorkRecord& record) {
  std::optional<std::shared_ptr<const fsx::PinnedFolder>> folder;
  for (const auto& name : names) {
    auto kind = entry_at(source, name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Entry::File && *kind != Entry::Link) continue;
    if (!folder) {
      auto made = make_folder_recorded(target, client_folder, record);
      if (!made) return std::unexpected(made.error());
      folder = std::move(*made);
    }
    auto there = entry_at(**folder, name);
    if (!there) return std::unexpected(there.error());
    if (*there != Entry::Missing) continue;
    if (auto r = put_back_file(source, name, **folder, record); !r) return r;
  }
  return {};
}

}  // namespace velkaro
