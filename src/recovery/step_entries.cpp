/*
 * Decides whether an entry is still the one a change recorded, and limits its removal to that.
 * Inode and stamp prove it; without a recorded identity, a folder must be empty to go. A missing
 * entry counts as settled, so settling can be repeated.
 */
#include "recovery/step_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fsx/atomic_write.h"
#include "log/log.h"
#include "recovery/identity.h"
#include "recovery/step_folders.h"

namespace velkaro::recovery::detail {

Status remove_named(const fsx::PinnedFolder& at, const std::string& name) {
  if (name.size() > fsx::kMaxNameBytes) return {};
  return at.remove(name);
}

Result<Stat> stat_at(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_missing(errno)) return Stat{};
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  return Stat{true, S_ISDIR(st.st_mode), st.st_ino, st.st_dev};
}

Result<bool> is_recorded_entry(const fsx::PinnedFolder& folder, const std::string& name, const Step& step) {
  auto now = identity_at(folder, name);
  if (!now) return std::unexpected(now.error());
  if (!*now) return false;
  if (step.ino == 0) return true;
  // One return for two cases: another inode gives false, the same inode without a recorded stamp
  // gives true.
  if ((*now)->ino != step.ino || step.stamp.empty()) return (*now)->ino == step.ino;
  const std::string& stamp = (*now)->stamp;
  // An inode number can be used again after a deletion, which the stamp shows. For a step that
  // fills, a current "b5m9" is cut before its "m" and matches a recorded "b5".
  return stamp == step.stamp || (step.fills && std::string_view(stamp).substr(0, stamp.find('m')) == step.stamp);
}

void keeps(const fsx::PinnedFolder& at, const std::string& name, std::string_view why) {
  log_warn(log_target::kInstall, fmt::format("settling keeps {}: {}", display_path(at.path() / name), why));
}

Status remove_working(const fsx::PinnedFolder& at, const std::string& name, const Step* made) {
  if (made != nullptr) {
    auto ours = is_recorded_entry(at, name, *made);
    if (!ours) return std::unexpected(ours.error());
    return *ours ? at.remove(name) : Status{};
  }
  auto now = stat_at(at, name);
  if (!now) return std::unexpected(now.error());
  if (!now->exists) return {};
  if (!now->folder) return remove_named(at, name);
  // The kernel refuses a folder that is not empty, so no listing is needed that could be out of
  // date by the removal.
  if (::unlinkat(at.fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(io_error_at(errno, at.path() / name));
  keeps(at, name, "the change did not record it as its own");
  return {};
}

Status remove_filled(const fsx::PinnedFolder& at, const std::string& name, const Step* made) {
  if (made != nullptr) {
    auto ours = is_recorded_entry(at, name, *made);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) return {};
  }
  // A name that does not open as a folder is no error here: remove_working judges it below.
  if (auto folder = at.open_folder(name)) {
    auto names = folder->entry_names();
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (!fsx::is_own_temporary_file(folder->fd(), n)) continue;
      if (auto removed = folder->remove(n); !removed) return removed;
    }
  }
  // The identity was checked above. Passing `made` on would send the folder to at.remove and skip
  // the test that it is empty.
  return remove_working(at, name, nullptr);
}

}  // namespace velkaro::recovery::detail
