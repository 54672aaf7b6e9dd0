#include "snapshots/snapshot_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "deploy/removal_guard.h"
#include "log/log.h"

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

void RestoreJournal::created(Folder folder, std::string name) {
  steps_.push_back({std::move(folder), std::move(name), {}, false});
}

void RestoreJournal::set_aside(Folder folder, std::string name, std::string aside, bool tree) {
  steps_.push_back({std::move(folder), std::move(name), std::move(aside), tree});
}

bool RestoreJournal::placed(const fsx::PinnedFolder& folder, const std::string& name) const {
  return std::any_of(steps_.begin(), steps_.end(), [&](const Step& step) {
    return step.name == name && step.folder->path() == folder.path();
  });
}

Status RestoreJournal::undo() {
  Status first = undo_steps();
  if (first) {
    if (auto closed = record_.close(); !closed) {
      log_warn(log_target::kInstall, fmt::format("restore: {}", closed.error().text()));
    }
  }
  return first;
}

Status RestoreJournal::undo_steps() {
  Status first;
  auto note = [&](Status r) {
    if (!r && first) first = r;
  };
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    const fsx::PinnedFolder& folder = *step->folder;
    const int fd = folder.fd();
    if (step->aside.empty()) {
      note(folder.remove(step->name));
      continue;
    }
    const char* aside = step->aside.c_str();
    const char* name = step->name.c_str();
    if (step->tree && folder.has_entry(step->name)) {
      // Swapped back in one step, so the name never stands empty; then the new tree goes.
      if (::renameat2(fd, aside, fd, name, RENAME_EXCHANGE) == 0) {
        note(folder.remove(step->aside));
        continue;
      }
      if (errno != EINVAL && errno != ENOSYS) {
        note(std::unexpected(io_error_at(errno, folder.path() / step->name)));
        continue;
      }
      if (auto r = folder.remove(step->name); !r) {
        note(r);
        continue;
      }
    }
    struct stat held {}, now {};
    if (!step->tree && ::fstatat(fd, aside, &held, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
      // A second name of the file that still stands under its own: never replaced.
      if (::unlinkat(fd, aside, 0) != 0) note(std::unexpected(io_error_at(errno, folder.path() / step->aside)));
      continue;
    }
    if (::renameat(fd, aside, fd, name) != 0) note(std::unexpected(io_error_at(errno, folder.path() / step->name)));
  }
  steps_.clear();
  return first;
}

Status RestoreJournal::finish() {
  // Without the commit point on record nothing set aside may go: settling would take the
  // restore for an unfinished one and find its old content gone.
  if (auto committed = record_.commit(); !committed) return committed;
  bool all_gone = true;
  for (const Step& step : steps_) {
    if (step.aside.empty()) continue;
    if (auto r = step.folder->remove(step.aside); !r) {
      all_gone = false;
      log_warn(log_target::kInstall, fmt::format("restore: remove {}: {}", display_path(step.folder->path() / step.aside),
                                                 r.error().text()));
    }
  }
  steps_.clear();
  // What could not go stays on record for the next settling to remove.
  if (!all_gone) return {};
  if (auto closed = record_.close(); !closed) log_warn(log_target::kInstall, fmt::format("restore: {}", closed.error().text()));
  return {};
}

Result<RestoreJournal::Folder> make_folder_recorded(const fs::path& path, const fs::path& root,
                                                    RestoreJournal& journal) {
  auto there = fsx::PinnedFolder::open(path, root);
  if (there) return std::make_shared<const fsx::PinnedFolder>(std::move(*there));
  if (error_code(there.error()) == ErrorCode::InvalidPath) return std::unexpected(there.error());
  auto top = fsx::PinnedFolder::open(root, root);
  if (!top) return std::unexpected(top.error());
  auto folder = std::make_shared<const fsx::PinnedFolder>(std::move(*top));
  for (const auto& part : path.lexically_normal().lexically_relative(root.lexically_normal())) {
    if (part.empty() || part == ".") continue;
    const std::string& name = part.native();
    if (!folder->has_entry(name)) {
      if (auto noted = journal.record().will_make(*folder, name); !noted) return std::unexpected(noted.error());
      if (::mkdirat(folder->fd(), name.c_str(), 0777) == 0) {
        journal.created(folder, name);
      } else if (errno != EEXIST) {
        return std::unexpected(io_error_at(errno, folder->path() / name));
      } else if (auto noted = journal.record().not_made(*folder, name); !noted) {
        return std::unexpected(noted.error());
      }
    }
    auto next = folder->open_folder(name);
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

// One file or link under its copy name, then renamed to its own name without replacing
// anything: something that took the name meanwhile stays, and the copy goes.
Status put_back_file(const fsx::PinnedFolder& from, const std::string& name, const RestoreJournal::Folder& into,
                     RestoreJournal& journal) {
  std::string copy = fsx::free_name(*into, name, kCopySuffix);
  if (auto noted = journal.record().will_stage(*into, {copy}); !noted) return noted;
  if (auto r = fsx::copy_entry(from, name, *into, copy); !r) {
    ::unlinkat(into->fd(), copy.c_str(), 0);
    return r;
  }
  if (auto noted = journal.record().will_make(*into, name); !noted) {
    ::unlinkat(into->fd(), copy.c_str(), 0);
    return noted;
  }
  if (::renameat2(into->fd(), copy.c_str(), into->fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    ::unlinkat(into->fd(), copy.c_str(), 0);
    if (e != EEXIST) return std::unexpected(io_error_at(e, into->path() / name));
    // Someone else's entry took the name meanwhile: it stays, and is not the restore's.
    return journal.record().not_made(*into, name);
  }
  journal.created(into, name);
  return {};
}

Status put_back_missing(const fsx::PinnedFolder& from, const RestoreJournal::Folder& into, bool top,
                        RestoreJournal& journal) {
  auto names = from.entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto kind = entry_at(from, name);
    if (!kind) return std::unexpected(kind.error());
    // Links are given back only as removed entries themselves, as copy_tree skips them below.
    if (*kind == Entry::Missing || *kind == Entry::Special || (*kind == Entry::Link && !top)) continue;
    auto there = entry_at(*into, name);
    if (!there) return std::unexpected(there.error());
    if (*kind == Entry::Folder) {
      if (*there == Entry::Missing) {
        if (auto noted = journal.record().will_make(*into, name); !noted) return noted;
        if (::mkdirat(into->fd(), name.c_str(), 0777) != 0) return std::unexpected(io_error_at(errno, into->path() / name));
        journal.created(into, name);
      } else if (*there != Entry::Folder) {
        continue;  // a file or link of that name stays; nothing is merged into it
      }
      auto inner = from.open_folder(name);
      if (!inner) {
        // Swapped for a link or a file since it was listed: nothing to follow.
        int e = inner.error().sys_errno();
        if (e == ELOOP || e == ENOTDIR || e == ENOENT) continue;
        return std::unexpected(inner.error());
      }
      auto sub = into->open_folder(name);
      if (!sub) return std::unexpected(sub.error());
      auto held = std::make_shared<const fsx::PinnedFolder>(std::move(*sub));
      if (auto r = put_back_missing(*inner, held, false, journal); !r) return r;
      continue;
    }
    // Whatever holds the name stays; a copy an interrupted restore left beside it was
    // settled from that restore's record.
    if (*there != Entry::Missing) continue;
    if (auto r = put_back_file(from, name, into, journal); !r) return r;
  }
  return {};
}

}  // namespace

Status copy_missing_entries(const fsx::PinnedFolder& source, const fs::path& target, const fs::path& client_folder,
                            RestoreJournal& journal) {
  auto names = source.entry_names();
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return {};
  auto folder = make_folder_recorded(target, client_folder, journal);
  if (!folder) return std::unexpected(folder.error());
  return put_back_missing(source, *folder, true, journal);
}

Status copy_missing_files(const fsx::PinnedFolder& source, const std::vector<std::string>& names, const fs::path& target,
                          const fs::path& client_folder, RestoreJournal& journal) {
  std::optional<RestoreJournal::Folder> folder;
  for (const auto& name : names) {
    auto kind = entry_at(source, name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Entry::File && *kind != Entry::Link) continue;
    if (!folder) {
      auto made = make_folder_recorded(target, client_folder, journal);
      if (!made) return std::unexpected(made.error());
      folder = std::move(*made);
    }
    auto there = entry_at(**folder, name);
    if (!there) return std::unexpected(there.error());
    if (*there != Entry::Missing) continue;
    if (auto r = put_back_file(source, name, *folder, journal); !r) return r;
  }
  return {};
}

}  // namespace velkaro
