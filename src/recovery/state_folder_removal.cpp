/*
 * Takes an uninstalled client's state folder away, or empties and keeps it while other leftover
 * records still need it. drop_state_folder looks for those first, then tries one rename of the
 * whole folder, and deletes entry by entry only where that fails. In that deletion the manifest
 * goes first, client.ini after the other entries and the record last. Apart from the whole-folder
 * rename, the work goes through the already opened folder and not through its path.
 */
#include "recovery/state_folder_removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "fsx/working_names.h"
#include "log/log.h"
#include "recovery/leftovers.h"
#include "recovery/step_folders.h"
#include "recovery/work_record.h"

namespace velkaro::recovery::detail {

namespace fs = std::filesystem;

namespace {

// The file by which reads tell the mod pack installed in the client, and the one that
// names the client (the uninstall-only mode finds the client by it).
constexpr std::string_view kManifestName = "manifest.ini";
constexpr std::string_view kClientIniName = "client.ini";

// Whether the state folder holds a leftover record other than `record`.
Result<bool> holds_leftovers(const fsx::PinnedFolder& folder, std::string_view record) {
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  return std::any_of(names->begin(), names->end(),
                     [&](const std::string& n) { return n != record && n.ends_with(kLeftoverSuffix); });
}

// The emptied folder goes through the folder that holds it now, and only while its name
// there is still this very folder: a link swapped in on the way leads the removal nowhere.
Status remove_held_folder(const fsx::PinnedFolder& folder, const fs::path& path) {
  const std::string name = path.filename().native();
  int parent = ::openat(folder.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return std::unexpected(io_error_at(errno, path.parent_path()));
  struct stat held {};
  struct stat there {};
  int e = 0;
  if (::fstat(folder.fd(), &held) != 0 || ::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name already missing counts as removed, and one that now has another device or inode is
    // left alone: e stays 0 in both cases and the caller sees success.
    e = is_missing(errno) ? 0 : errno;
  } else if (held.st_dev == there.st_dev && held.st_ino == there.st_ino &&
             ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && !is_missing(errno)) {
    e = errno;
  }
  ::close(parent);
  if (e != 0) return std::unexpected(io_error_at(e, path));
  return {};
}

}  // namespace

bool is_record_name(std::string_view name) {
  for (RecordKind kind : {RecordKind::Change, RecordKind::Snapshot}) {
    if (name == record_names(kind).first || name == record_names(kind).second) return true;
  }
  return name.ends_with(kLeftoverSuffix);
}

Status clear_state_folder(const fsx::PinnedFolder& folder) {
  // The result is held back, so a manifest that cannot be removed does not stop the loop below; of
  // several failed removals the earliest is answered.
  Status first = folder.remove(std::string(kManifestName));
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (is_record_name(name) || name == kManifestName || name == kClientIniName) continue;
    if (auto removed = folder.remove(name); !removed && first) first = std::move(removed);
  }
  return first;
}

Result<bool> holds_only_record(const fsx::PinnedFolder& folder, std::string_view record) {
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  // The record's presence is not tested: an empty folder, or one with client.ini alone, gives true
  // as well.
  return std::all_of(names->begin(), names->end(),
                     [&](const std::string& n) { return n == record || n == kClientIniName; });
}

Result<bool> drop_state_folder(const fsx::PinnedFolder& folder, const fs::path& state_dir, const std::string& record) {
  // A record that is itself a leftover does not count against itself, so the last one to be
  // settled gets past this check and takes the folder.
  auto leftovers = holds_leftovers(folder, record);
  if (!leftovers) return std::unexpected(leftovers.error());
  if (*leftovers) {
    if (auto cleared = clear_state_folder(folder); !cleared) return std::unexpected(cleared.error());
    return false;
  }
  // The outer result tells whether the folder was renamed away, the inner one holds an error from
  // deleting it afterwards. The inner one is only logged, as the folder has left its place by
  // then.
  auto gone = fsx::remove_path_renamed(state_dir, removing_folder_of(state_dir));
  if (gone) {
    // Start-up empties the removal folder.
    if (*gone) log_warn(log_target::kInstall, fmt::format("removing {}: {}", display_path(state_dir), (*gone)->text()));
    return true;
  }
  log_warn(log_target::kInstall, fmt::format("removing {}: {}", display_path(state_dir), gone.error().text()));
  if (auto cleared = clear_state_folder(folder); !cleared) return std::unexpected(cleared.error());
  if (auto removed = folder.remove(std::string(kClientIniName)); !removed) return std::unexpected(removed.error());
  // Reached only once the other removals succeeded, since a failure above returns with the record
  // still in place.
  if (::unlinkat(folder.fd(), record.c_str(), 0) != 0 && !is_missing(errno)) {
    return std::unexpected(io_error_at(errno, state_dir / record));
  }
  // With the record gone the uninstall is through: a folder that stays, say because an entry was
  // made in it meanwhile, still answers true.
  if (auto removed = remove_held_folder(folder, state_dir); !removed) {
    log_warn(log_target::kInstall, fmt::format("removing {}: {}", display_path(state_dir), removed.error().text()));
  }
  return true;
}

Status keep_leftover(const fsx::PinnedFolder& folder, std::string_view file) {
  const std::string name(file);
  // The stem is the text before the first dot, or the whole name without one: "abc.def" is kept
  // under a name built from "abc" and the leftover suffix.
  const std::string kept = fsx::free_name(folder, name.substr(0, name.find('.')), kLeftoverSuffix);
  // Should the free name be taken before the rename, this fails with EEXIST instead of replacing
  // another record.
  if (::renameat2(folder.fd(), name.c_str(), folder.fd(), kept.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  return {};
}

}  // namespace velkaro::recovery::detail
