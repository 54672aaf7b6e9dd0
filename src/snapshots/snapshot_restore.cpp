#include "snapshots/snapshot_restore.h"

#include <sys/stat.h>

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

// The current packages go; then, with a source, the snapshot's owned packages come in,
// each copy compared with its source.
Status restore_packages(const SnapshotRestoreRequest& request, const PackageMatcher& matcher, const fs::path* source) {
  const fs::path& mods = request.client.mods_dir;
  for (const auto& package : list_modpack_packages(mods, matcher)) {
    if (auto r = fsx::remove_path(package); !r) return r;
  }
  if (source == nullptr) return {};
  std::error_code ec;
  fs::create_directories(mods, ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), mods));
  return fsx::copy_files_verified_into(list_modpack_packages(*source, matcher), mods);
}

// A later load_durable must prefer the restored documents to their older roaming copies.
Status save_configs_again(const fs::path& configs, const fs::path& roaming_root) {
  for (std::string_view name : kDurableConfigNames) {
    fs::path file = configs / name;
    if (!read_json_file(file)) continue;
    auto bytes = fsx::read_file_bytes(file, fsx::kDocumentReadLimit);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto saved = save_durable({configs, roaming_root, std::string(name)}, *bytes); !saved) return saved;
  }
  return {};
}

Status restore_part(const SnapshotRestoreRequest& request, const PackageMatcher& matcher, const fs::path& folder,
                    const SnapshotPart& part) {
  const GameClient& client = request.client;
  fs::path source = folder / part.name;
  if (part.name == "mods") {
    if (!part.existed) return {};
    if (auto r = restore_packages(request, matcher, &source); !r) return r;
    return copy_missing_entries(source, client.mods_dir);
  }
  if (part.name == "res_mods") {
    if (!part.existed) return {};
    return copy_missing_entries(source, client.res_mods_dir);
  }
  if (part.name == "modpack") {
    // A snapshot of a client without packages takes the current ones away too.
    return restore_packages(request, matcher, part.existed ? &source : nullptr);
  }
  if (part.name == "disabled") {
    fs::path parked = request.state_dir / kParkedFolderName;
    if (part.existed && fsx::is_directory(source)) return fsx::replace_dir(source, parked);
    return fsx::remove_path(parked);
  }
  if (part.name == "configs") {
    if (!part.existed || !fsx::is_directory(source)) return {};
    fs::path configs = modpack_config_dir(client.path);
    // A link on the way that leads out of the client is not followed to replace a folder there.
    if (!lands_inside(configs, client.path)) {
      return std::unexpected(
          new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to delete {}", display_path(configs))));
    }
    if (auto r = fsx::replace_dir(source, configs); !r) return r;
    return save_configs_again(configs, request.roaming_root);
  }
  if (part.name == "removed") {
    if (auto r = copy_missing_entries(source / "mods", client.mods_dir); !r) return r;
    return copy_missing_entries(source / "res_mods", client.res_mods_dir);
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
  struct stat st {};
  if (::stat((folder / kSnapshotIniName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  return folder;
}

Result<SnapshotInfo> restore_snapshot_files(const SnapshotRestoreRequest& request) {
  auto folder = snapshot_dir(request.state_dir, request.id);
  if (!folder) return std::unexpected(folder.error());
  auto info = read_snapshot(*folder);
  if (!info) return std::unexpected(new_coded_error(ErrorCode::SnapshotMissing, request.id));

  PackageMatcher matcher(request.catalog);
  for (const auto& part : info->parts) {
    if (auto r = restore_part(request, matcher, *folder, part); !r) return std::unexpected(r.error());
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
