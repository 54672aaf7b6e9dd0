#include "snapshots/snapshot_take.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "fsx/fsx.h"
#include "install/manifest.h"
#include "install/removal_guard.h"
#include "snapshots/snapshot_copy.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

std::string format_local(const std::tm& time, const char* pattern) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &time);
  return std::string(buf, n);
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Inside the folder by whole components, after lexical normalisation.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  fs::path p = path.lexically_normal();
  fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end() && !pi->empty();
}

// Steps 7 to 10: the copies and the description. Any failure spoils the snapshot.
Status write_parts(const SnapshotRequest& request, const PackageMatcher& matcher, const fs::path& folder,
                   IniDocument& ini) {
  const GameClient& client = request.client;

  write_snapshot_part(ini, "modpack", client.mods_dir, fsx::is_directory(client.mods_dir));
  fs::path modpack = folder / "modpack";
  std::error_code ec;
  fs::create_directories(modpack, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec, fmt::format("{} at path {}", ec.message(), display_path(modpack))));
  if (auto r = fsx::copy_files_into(list_modpack_packages(client.mods_dir, matcher), modpack); !r) {
    return std::unexpected(r.error());
  }

  const std::pair<std::string_view, fs::path> trees[] = {
      {"disabled", request.state_dir / kParkedFolderName},
      {"configs", modpack_config_dir(client.path)},
  };
  for (const auto& [name, source] : trees) {
    // A link in place of the folder is not followed: the part did not exist.
    bool present = fsx::is_directory(source) && (name != "configs" || resolves_inside_client(source, client.path));
    write_snapshot_part(ini, name, source, present);
    if (!present) continue;
    if (auto r = fsx::copy_tree(source, folder / std::string(name)); !r) return std::unexpected(r.error());
  }

  write_snapshot_part(ini, "removed", client.path, !request.files.empty());
  for (const auto& path : request.files) {
    fs::path source = path.lexically_normal();
    if (!source.has_filename()) source = source.parent_path();
    fs::path name = source.filename();
    if (name.empty() || name == "." || name == "..") continue;
    std::string_view sub = lies_inside(source, client.res_mods_dir) ? "res_mods" : "mods";
    if (auto r = copy_entry_unfollowed(source, folder / "removed" / std::string(sub) / name, client.path); !r) return r;
  }

  return write_ini_file(folder / kSnapshotIniName, ini);
}

}  // namespace

std::vector<fs::path> list_modpack_packages(const fs::path& folder, const Catalog& catalog) {
  return list_modpack_packages(folder, PackageMatcher(catalog));
}

std::vector<fs::path> list_modpack_packages(const fs::path& folder, const PackageMatcher& matcher) {
  std::vector<fs::path> out;
  for (auto& file : fsx::list_files(folder)) {
    if (matcher.is_owned_file(utf8_lossy(file.filename().native()))) out.push_back(std::move(file));
  }
  return out;
}

void write_snapshot_part(IniDocument& ini, std::string_view name, const fs::path& target, bool existed) {
  ini.set(kSnapshotSection, name, display_path(target));
  ini.set(kSnapshotSection, std::string(name) + "_exists", existed ? "1" : "0");
}

std::vector<std::string> select_snapshots_to_prune(const std::vector<SnapshotInfo>& snapshots, bool manual,
                                                   std::size_t keep) {
  std::vector<std::string> out;
  std::size_t seen = 0;
  for (const auto& s : snapshots) {
    if (s.manual != manual) continue;
    if (++seen > keep) out.push_back(s.id);
  }
  return out;
}

std::uint64_t path_size(const fs::path& path) { return fsx::dir_size(path); }

std::string snapshot_id_of(const std::tm& local_time) { return format_local(local_time, "%Y%m%d-%H%M%S"); }

std::string free_snapshot_id(const fs::path& backups, const std::string& id) {
  if (!entry_exists(backups / id)) return id;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", id, n);
    if (!entry_exists(backups / candidate)) return candidate;
  }
}

Result<SnapshotInfo> create_snapshot_files(const SnapshotRequest& request, const DiskSpaceSource& disks) {
  const GameClient& client = request.client;
  fs::path parked = request.state_dir / kParkedFolderName;
  fs::path configs = modpack_config_dir(client.path);

  PackageMatcher matcher(request.catalog);
  std::uint64_t needed = kSnapshotSpareBytes;
  for (const auto& package : list_modpack_packages(client.mods_dir, matcher)) needed += path_size(package);
  for (const auto& path : request.files) needed += path_size(path);
  needed += fsx::dir_size(parked) + fsx::dir_size(configs);
  if (auto disk = disk_holding(request.state_dir, disks.disks()); disk && disk->free_bytes < needed) {
    return std::unexpected(new_coded_error(
        ErrorCode::NotEnoughSpace, fmt::format("a snapshot needs {} bytes, {} are free", needed, disk->free_bytes)));
  }

  fs::path backups = request.state_dir / kBackupsFolderName;
  std::string id = free_snapshot_id(backups, snapshot_id_of(request.now));
  auto manifest = read_manifest(request.state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  std::string version = *manifest ? (*manifest)->modpack : std::string();

  fs::path folder = backups / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec, fmt::format("{} at path {}", ec.message(), display_path(folder))));

  IniDocument ini;
  ini.set(kSnapshotSection, "client", display_path(client.path));
  ini.set(kSnapshotSection, "date", format_local(request.now, "%Y-%m-%d %H:%M:%S"));
  ini.set(kSnapshotSection, "kind", request.manual ? "manual" : "auto");
  ini.set(kSnapshotSection, "modpack_version", version);
  if (auto written = write_parts(request, matcher, folder, ini); !written) {
    if (auto removed = fsx::remove_path(folder); !removed) return std::unexpected(removed.error());
    return std::unexpected(new_coded_error(ErrorCode::SnapshotFailed, written.error().text()));
  }

  auto info = read_snapshot(folder);
  if (!info) return std::unexpected(new_coded_error(ErrorCode::SnapshotFailed, "snapshot.ini unreadable"));

  std::size_t keep = request.manual ? kManualSnapshotsKept : kAutoSnapshotsKept;
  for (const auto& old : select_snapshots_to_prune(read_snapshots(request.state_dir), request.manual, keep)) {
    // A snapshot taken after the clock went back sorts low; it is still kept.
    if (old == info->id) continue;
    if (auto removed = fsx::remove_path(backups / old); !removed) return std::unexpected(removed.error());
  }
  return std::move(*info);
}

}  // namespace velkaro
