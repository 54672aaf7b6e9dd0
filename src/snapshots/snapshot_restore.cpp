#include "snapshots/snapshot_restore.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "durable/durable.h"
#include "fsx/fsx.h"
#include "install/ini.h"
#include "install/manifest.h"
#include "log/log.h"
#include "snapshots/snapshot_copy.h"
#include "snapshots/snapshot_take.h"
#include "catalog/ownership.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The snapshot's owned packages come in first, each copy compared with its source and
// renamed over a package of the same name; only then do the current packages that the
// snapshot does not hold go. So a restore that stops half-way leaves every package old
// or new, never gone. Without a source the current packages just go.
Status restore_packages(const SnapshotRestoreRequest& request, const PackageMatcher& matcher,
                        const fsx::PinnedFolder* source) {
  const fs::path& mods = request.client.mods_dir;
  std::unordered_set<std::string> incoming;
  std::optional<fsx::PinnedFolder> folder;
  std::vector<std::string> names;
  if (source != nullptr) {
    auto listed = source->file_names();
    if (!listed) return std::unexpected(listed.error());
    for (auto& name : *listed) {
      if (matcher.is_owned_file(utf8_lossy(name))) names.push_back(std::move(name));
    }
    auto made = fsx::PinnedFolder::make(mods, request.client.path);
    if (!made) return std::unexpected(made.error());
    folder = std::move(*made);
  } else {
    auto there = fsx::PinnedFolder::open(mods, request.client.path);
    if (!there) {
      // No mods folder: no packages to take away.
      int e = there.error().sys_errno();
      if (e == ENOENT || e == ENOTDIR) return {};
      return std::unexpected(there.error());
    }
    folder = std::move(*there);
  }
  // Both folders are listed before anything changes, so a listing that fails leaves the
  // client as it was; the copies add only names of the snapshot, which stay.
  auto current = folder->file_names();
  if (!current) return std::unexpected(current.error());
  if (source != nullptr) {
    if (auto r = fsx::copy_files_verified_into(*source, names, *folder); !r) return r;
    incoming.insert(names.begin(), names.end());
  }
  for (const auto& name : *current) {
    if (incoming.contains(name) || !matcher.is_owned_file(utf8_lossy(name))) continue;
    if (auto r = folder->remove(name); !r) return r;
  }
  return {};
}

// A later load_durable must prefer the restored documents to their older roaming copies.
// The documents are read once, through the held folder and never through a link there,
// and written through it (its /proc/self/fd name), so a link swapped in on the way can
// neither bring a document from elsewhere nor take one there.
Status save_configs_again(const fsx::PinnedFolder& folder, const fs::path& roaming_root) {
  fs::path configs = fmt::format("/proc/self/fd/{}", folder.fd());
  for (std::string_view name : kDurableConfigNames) {
    // What is missing, no regular file or no JSON is passed over.
    auto bytes = folder.read_file(std::string(name), fsx::kDocumentReadLimit);
    if (!bytes || !json_document_of(*bytes)) continue;
    if (auto saved = save_durable({configs, roaming_root, std::string(name)}, *bytes); !saved) return saved;
  }
  return {};
}

// The part's folder in the snapshot; none when it is missing, not a folder or a link.
Result<std::optional<fsx::PinnedFolder>> part_folder(const fsx::PinnedFolder& snapshot, const std::string& name) {
  auto folder = snapshot.open_folder(name);
  if (folder) return std::optional<fsx::PinnedFolder>(std::move(*folder));
  int e = folder.error().sys_errno();
  if (e == ENOENT || e == ENOTDIR || e == ELOOP) return std::optional<fsx::PinnedFolder>();
  return std::unexpected(folder.error());
}

Status copy_missing_part(const fsx::PinnedFolder& parent, const std::string& name, const fs::path& target,
                         const fs::path& client) {
  auto source = part_folder(parent, name);
  if (!source) return std::unexpected(source.error());
  if (!*source) return {};
  return copy_missing_entries(**source, target, client);
}

Status restore_part(const SnapshotRestoreRequest& request, const PackageMatcher& matcher,
                    const fsx::PinnedFolder& snapshot, const SnapshotPart& part) {
  const GameClient& client = request.client;
  auto source = part_folder(snapshot, part.name);
  if (!source) return std::unexpected(source.error());
  const fsx::PinnedFolder* from = *source ? &**source : nullptr;
  if (part.name == "mods") {
    if (!part.existed) return {};
    if (auto r = restore_packages(request, matcher, from); !r) return r;
    return copy_missing_part(snapshot, part.name, client.mods_dir, client.path);
  }
  if (part.name == "res_mods") {
    if (!part.existed) return {};
    return copy_missing_part(snapshot, part.name, client.res_mods_dir, client.path);
  }
  if (part.name == "modpack") {
    // A snapshot of a client without packages takes the current ones away too.
    return restore_packages(request, matcher, part.existed ? from : nullptr);
  }
  if (part.name == "disabled") {
    fs::path parked = request.state_dir / kParkedFolderName;
    if (!part.existed || from == nullptr) return fsx::remove_path(parked);
    auto state = fsx::PinnedFolder::open(request.state_dir, request.state_dir);
    if (!state) return std::unexpected(state.error());
    return fsx::replace_dir(*from, *state, std::string(kParkedFolderName));
  }
  if (part.name == "configs") {
    if (!part.existed || from == nullptr) return {};
    fs::path configs = modpack_config_dir(client.path);
    // A link on the way that leads out of the client is not followed to replace a folder there.
    auto refuse = [&] {
      return std::unexpected(
          new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to delete {}", display_path(configs))));
    };
    if (!lands_inside(configs, client.path)) return refuse();
    auto parent = fsx::PinnedFolder::make(configs.parent_path(), client.path);
    if (!parent) return error_code(parent.error()) == ErrorCode::InvalidPath ? refuse() : std::unexpected(parent.error());
    if (auto r = fsx::replace_dir(*from, *parent, configs.filename().native()); !r) return r;
    auto restored = parent->open_folder(configs.filename().native());
    if (!restored) return std::unexpected(restored.error());
    return save_configs_again(*restored, request.roaming_root);
  }
  if (part.name == "removed") {
    if (from == nullptr) return {};
    if (auto r = copy_missing_part(*from, "mods", client.mods_dir, client.path); !r) return r;
    return copy_missing_part(*from, "res_mods", client.res_mods_dir, client.path);
  }
  return {};
}

}  // namespace

Result<fs::path> snapshot_dir(const fs::path& state_dir, std::string_view id) {
  auto missing = [&] {
    return std::unexpected(new_coded_error(ErrorCode::SnapshotMissing, fmt::format("no snapshot {}", utf8_lossy(id))));
  };
  if (!is_snapshot_id(id)) return missing();
  fs::path folder = state_dir / kBackupsFolderName / std::string(id);
  // A link in place of the snapshot folder is no snapshot of this client.
  if (!fsx::is_directory(folder)) return missing();
  struct stat st {};
  if (::stat((folder / kSnapshotIniName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  return folder;
}

Result<SnapshotInfo> restore_snapshot_files(const SnapshotRestoreRequest& request) {
  auto folder = snapshot_dir(request.state_dir, request.id);
  if (!folder) return std::unexpected(folder.error());
  auto info = read_snapshot(*folder);
  if (!info) return std::unexpected(new_coded_error(ErrorCode::SnapshotMissing, request.id));

  // Held from here on, and nothing inside it is followed: a link swapped in for the
  // snapshot or one of its parts cannot bring files from elsewhere.
  auto snapshot = fsx::PinnedFolder::open(*folder, request.state_dir, true);
  if (!snapshot) return std::unexpected(snapshot.error());
  PackageMatcher matcher(request.catalog);
  for (const auto& part : info->parts) {
    if (auto r = restore_part(request, matcher, *snapshot, part); !r) return std::unexpected(r.error());
  }

  auto ini = load_ini(*folder / kSnapshotIniName);
  if (!ini) return std::unexpected(ini.error());
  std::string version = *ini ? (*ini)->get(kSnapshotSection, "modpack_version").value_or("") : std::string();
  auto manifest = read_manifest(request.state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return std::move(*info);
  if (!version.empty()) {
    (*manifest)->modpack = version;
    if (auto w = write_manifest(request.state_dir, **manifest); !w) return std::unexpected(w.error());
  }
  if (auto synced = sync_manifest(request.state_dir, request.client, matcher); !synced) {
    return std::unexpected(synced.error());
  }
  return std::move(*info);
}

AppError rollback_with_snapshot(const ClientContext& context, const fs::path& roaming_root,
                                const std::optional<std::string>& snapshot_id, AppError error) {
  if (!snapshot_id || error_code(error) != ErrorCode::RollbackFailed) return error;
  auto restored = restore_snapshot_files({context.state_dir, context.client, context.catalog, roaming_root, *snapshot_id});
  if (restored) {
    log_warn(log_target::kInstall,
             fmt::format("the rollback failed, restored the snapshot {}: {}", *snapshot_id, error.text()));
  } else {
    log_error(log_target::kInstall, fmt::format("the rollback and the snapshot {} both failed: {}; {}", *snapshot_id,
                                                error.text(), restored.error().text()));
  }
  return error;
}

}  // namespace velkaro
