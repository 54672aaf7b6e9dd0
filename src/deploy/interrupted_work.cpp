/*
 * Settles what an interrupted operation left in a client's folders, stopping at the first error.
 * Both forms of settle_client take the same path: the work record, then the configuration and
 * parked folders, then interrupted commits and the files a migration set aside. They differ only
 * in whether the manifest is read here or handed in. The helpers look at entries by name inside a
 * pinned folder, and a folder that is missing mostly means there is nothing to do.
 */
#include "deploy/interrupted_work.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "deploy/manifest.h"
#include "deploy/staging.h"
#include "fsx/fsx.h"
#include "platform/folder_lock.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// ENOTDIR counts as well: when a part of the path is not a folder, nothing can exist below it.
bool is_missing(const AppError& error) {
  int e = error.sys_errno();
  return e == ENOENT || e == ENOTDIR;
}

bool is_regular_at(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  // Links are not followed, and a name that cannot be examined gives false, so the callers leave
  // such an entry alone.
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Status remove_temporary_files(const fsx::PinnedFolder& folder) {
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    // Both tests must hold before anything is removed: a folder or link that merely bears a
    // temporary name stays.
    if (!fsx::is_atomic_write_temp_name(name) || !is_regular_at(folder, name)) continue;
    if (auto removed = folder.remove(name); !removed) return removed;
  }
  return {};
}

Status settle_migration_asides(const fs::path& mods, const fs::path& client_folder, const PackageMatcher& matcher) {
  auto folder = fsx::PinnedFolder::open(mods, client_folder);
  // A mods folder that is missing or refused as InvalidPath leaves nothing to settle; other
  // failures to open it are passed on.
  if (!folder) return is_missing(folder.error()) || error_code(folder.error()) == ErrorCode::InvalidPath
                          ? Status{}
                          : Status(std::unexpected(folder.error()));
  auto names = folder->entry_names();
  if (!names) return std::unexpected(names.error());
  const std::string_view suffix = kMigrationAsideSuffix;
  for (const auto& name : *names) {
    // The name must be longer than the suffix, or the package name would be empty. "a.pkg.vrk-mig"
    // has 13 characters, 8 of them the suffix, which leaves "a.pkg".
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    std::string package = name.substr(0, name.size() - suffix.size());
    // The lossy text serves only for matching; the rename below uses the name's own bytes.
    if (!matcher.is_owned_file(utf8_lossy(package)) || !is_regular_at(*folder, name)) continue;
    // The copy is renamed into place only once it is whole: a file under the name is it.
    if (folder->has_entry(package)) {
      if (auto removed = folder->remove(name); !removed) return removed;
    } else if (auto back = folder->rename_new(name, package); !back) {
      return back;
    }
  }
  return {};
}

}  // namespace

Status settle_config_folder(const fs::path& client_folder, bool temporary_files) {
  const fs::path configs = modpack_config_dir(client_folder);
  auto parent = fsx::PinnedFolder::open(configs.parent_path(), client_folder);
  if (!parent) {
    // A link loop in its place leads nowhere: no configuration folder to settle.
    if (is_missing(parent.error()) || parent.error().sys_errno() == ELOOP ||
        error_code(parent.error()) == ErrorCode::InvalidPath) {
      return {};
    }
    return std::unexpected(parent.error());
  }
  const std::string name = configs.filename().native();
  // Without the flag nothing is changed, but a failure to open the parent folder has still been
  // reported above.
  if (!temporary_files) return {};
  auto folder = parent->open_folder(name);
  if (!folder) return is_missing(folder.error()) ? Status{} : Status(std::unexpected(folder.error()));
  return remove_temporary_files(*folder);
}

namespace {

// The configuration folder and a replacement of the parked folder.
Status settle_folders(const GameClient& client, const fs::path& state_dir) {
  {
    using namespace std::chrono_literals;
    FolderLock lock(client.path);
    // When the lock is not obtained, settling goes on and only the temporary files are left. The
    // lock object lives until the end of this block, so it spans the removal.
    bool alone = lock.take(LOCK_EX, 0ms, 1ms) == FolderLock::Take::Taken;
    if (auto settled = settle_config_folder(client.path, alone); !settled) return settled;
  }
  if (auto state = fsx::PinnedFolder::open(state_dir, state_dir)) {
    if (auto settled = fsx::settle_replaced_dir(*state, std::string(kParkedFolderName)); !settled) return settled;
  } else if (!is_missing(state.error())) {
    return std::unexpected(state.error());
  }
  return {};
}

// An interrupted commit and the migration's files set aside.
Status settle_packages(const GameClient& client, const fs::path& state_dir, const PackageMatcher& matcher,
                       const InstallManifest* recorded) {
  // Each folder is paired with the client or state folder it belongs to.
  std::vector<CommitFolder> folders{{client.mods_dir, client.path}, {state_dir / kParkedFolderName, state_dir}};
  // An update retires the recorded files where they lie, in the mods folder of an older
  // game version too.
  if (recorded != nullptr && recorded->mods.is_absolute()) folders.push_back({recorded->mods, client.path});
  if (auto cleared = clear_interrupted_commit(folders, matcher); !cleared) return cleared;
  return settle_migration_asides(client.mods_dir, client.path, matcher);
}

}  // namespace

Status settle_client(const GameClient& client, const fs::path& state_dir, const PackageMatcher& matcher) {
  if (auto settled = fsx::settle_work_record(state_dir, client.path); !settled) return settled;
  if (auto settled = settle_folders(client, state_dir); !settled) return settled;
  // An unreadable manifest is the operation's own failure to report.
  auto manifest = read_manifest(state_dir);
  // The first test asks whether the reading succeeded, the second whether there was a manifest; if
  // either fails, null is passed. The pointer refers to the local result, which outlives the call.
  return settle_packages(client, state_dir, matcher, manifest && *manifest ? &**manifest : nullptr);
}

Status settle_client(const GameClient& client, const fs::path& state_dir, const PackageMatcher& matcher,
                     const InstallManifest* recorded) {
  if (auto settled = fsx::settle_work_record(state_dir, client.path); !settled) return settled;
  if (auto settled = settle_folders(client, state_dir); !settled) return settled;
  // The caller's manifest is used as it stands, even though the steps above may have changed files
  // since it was read.
  return settle_packages(client, state_dir, matcher, recorded);
}

}  // namespace velkaro
