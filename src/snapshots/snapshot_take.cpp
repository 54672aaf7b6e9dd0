#include "snapshots/snapshot_take.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "deploy/manifest.h"
#include "deploy/removal_guard.h"
#include "clients/client_state.h"
#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "log/log.h"
#include "recovery/work_record.h"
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
  return ::lstat(fsx::through_held(path).c_str(), &st) == 0;
}

// Inside the folder by whole components, after lexical normalisation.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  return fsx::lies_strictly_within(path.lexically_normal(), folder.lexically_normal());
}

// The folder held inside its root, or none when it is missing, not a folder or reached
// through a link that leads out of the root: such a part did not exist. One that is there
// but cannot be looked at or opened fails the snapshot, which would otherwise lack it.
Result<std::optional<fsx::PinnedFolder>> source_folder(const fs::path& path, const fs::path& root) {
  struct stat st {};
  if (::lstat(fsx::through_held(path).c_str(), &st) != 0) {
    // A link loop on the way leads nowhere, as a link to a missing folder does.
    if (fsx::is_missing(errno) || errno == ELOOP) return std::nullopt;
    return std::unexpected(io_error_at(errno, path));
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  auto folder = fsx::PinnedFolder::open(path, root);
  if (folder) return std::optional<fsx::PinnedFolder>(std::move(*folder));
  if (error_code(folder.error()) == ErrorCode::InvalidPath) return std::nullopt;
  if (int e = folder.error().sys_errno(); fsx::is_missing(e) || e == ELOOP) return std::nullopt;
  return std::unexpected(folder.error());
}

// Steps 7 to 10: the copies and the description, into the new snapshot's folder, which
// is held by its handle. Any failure spoils the snapshot.
Status write_parts(const SnapshotRequest& request, const PackageMatcher& matcher, const fsx::PinnedFolder& folder,
                   IniDocument& ini) {
  const GameClient& client = request.client;

  auto opened = source_folder(client.mods_dir, client.path);
  if (!opened) return std::unexpected(opened.error());
  const auto& mods = *opened;
  write_snapshot_part(ini, "modpack", client.mods_dir, mods.has_value());
  auto modpack = folder.make_folder("modpack");
  if (!modpack) return std::unexpected(modpack.error());
  if (mods) {
    auto listed = mods->file_names();
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> names;
    for (auto& name : *listed) {
      if (matcher.is_owned_file(utf8_lossy(name))) names.push_back(std::move(name));
    }
    if (auto r = fsx::copy_files_into(*mods, names, *modpack); !r) return std::unexpected(r.error());
  }

  const std::tuple<std::string_view, fs::path, const fs::path*> trees[] = {
      {"disabled", request.state_dir / kParkedFolderName, &request.state_dir},
      {"configs", modpack_config_dir(client.path), &client.path},
  };
  for (const auto& [name, path, root] : trees) {
    // A link in place of the folder is not followed: the part did not exist.
    auto source = source_folder(path, *root);
    if (!source) return std::unexpected(source.error());
    write_snapshot_part(ini, name, path, source->has_value());
    if (!*source) continue;
    auto target = folder.make_folder(std::string(name));
    if (!target) return std::unexpected(target.error());
    if (auto r = fsx::copy_tree(**source, *target); !r) return std::unexpected(r.error());
  }

  write_snapshot_part(ini, "removed", client.path, !request.files.empty());
  std::optional<fsx::PinnedFolder> removed;
  for (const auto& path : request.files) {
    fs::path source = path.lexically_normal();
    if (!source.has_filename()) source = source.parent_path();
    fs::path name = source.filename();
    if (name.empty() || name == "." || name == "..") continue;
    std::string sub = lies_inside(source, client.res_mods_dir) ? "res_mods" : "mods";
    if (!removed) {
      auto made = folder.make_folder("removed");
      if (!made) return std::unexpected(made.error());
      removed = std::move(*made);
    }
    auto into = removed->make_folder(sub);
    if (!into) return std::unexpected(into.error());
    if (auto r = copy_entry_unfollowed(source, *into, name.native(), client.path); !r) return r;
  }

  auto bytes = ini_file_bytes(ini);
  if (!bytes) return std::unexpected(bytes.error());
  return folder.write_file_atomic(std::string(kSnapshotIniName), *bytes);
}

}  // namespace

Result<std::vector<fs::path>> list_modpack_packages(const fs::path& folder, const Catalog& catalog) {
  return list_modpack_packages(folder, PackageMatcher(catalog));
}

Result<std::vector<fs::path>> list_modpack_packages(const fs::path& folder, const PackageMatcher& matcher) {
  auto files = fsx::list_files(folder);
  if (!files) return std::unexpected(files.error());
  std::vector<fs::path> out;
  for (auto& file : *files) {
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

Result<SnapshotInfo> create_snapshot_files(const SnapshotRequest& request, recovery::WorkRecord& record,
                                           const DiskSpaceSource& disks) {
  const GameClient& client = request.client;
  fs::path parked = request.state_dir / kParkedFolderName;
  fs::path configs = modpack_config_dir(client.path);

  PackageMatcher matcher(request.catalog);
  std::uint64_t needed = kSnapshotSpareBytes;
  // A mods folder that cannot be listed could not be copied either.
  auto packages = list_modpack_packages(client.mods_dir, matcher);
  if (!packages) return std::unexpected(packages.error());
  for (const auto& package : *packages) needed += path_size(package);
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
  std::string components = *manifest ? join_components((*manifest)->components) : std::string();

  // The snapshot is built under a name that is no snapshot id and takes its own name only
  // when complete, both on a snapshot's own work record: what a kill leaves of it the
  // next snapshot or start removes, and a change of the client waiting to be settled
  // (while the game runs) stays as it is. The backups folder is held inside the
  // state folder, so no link swapped in for it takes the copies elsewhere.
  std::error_code ec;
  fs::create_directories(fsx::through_held(request.state_dir), ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), request.state_dir));
  auto shelf = fsx::PinnedFolder::make(backups, request.state_dir);
  if (!shelf) return std::unexpected(shelf.error());
  // What an earlier snapshot left (a record refused as damaged, one that cannot be
  // settled) is answered as it is, before this snapshot begins.
  if (auto left = record.settle_left(); !left) return std::unexpected(left.error());
  std::optional<SnapshotInfo> info;
  auto built = record.run([&]() -> Status {
    auto staged = record.make_fresh_folder(*shelf, id);
    if (!staged) return std::unexpected(staged.error());
    const std::string& staging = *staged;
    auto building = shelf->open_folder(staging);
    if (!building) return std::unexpected(building.error());

    IniDocument ini;
    ini.set(kSnapshotSection, "client", display_path(client.path));
    ini.set(kSnapshotSection, "date", format_local(request.now, "%Y-%m-%d %H:%M:%S"));
    ini.set(kSnapshotSection, "kind", request.manual ? "manual" : "auto");
    ini.set(kSnapshotSection, "modpack_version", version);
    ini.set(kSnapshotSection, kSnapshotComponentsKey, components);
    if (auto written = write_parts(request, matcher, *building, ini); !written) return written;
    // Read back while it is still under its working name: one that cannot be read never
    // stands, and nothing after the rename into place can fail the snapshot.
    auto read = read_snapshot(fsx::descriptor_path(building->fd()));
    if (!read) return std::unexpected(new_coded_error(ErrorCode::SnapshotFailed, "snapshot.ini unreadable"));
    info = std::move(*read);
    info->id = id;
    if (auto noted = record.will_make(*shelf, staging, id); !noted) return noted;
    return shelf->rename_new(staging, id);
  });
  if (!built) {
    if (error_code(built.error()) == ErrorCode::RollbackFailed) return std::unexpected(built.error());
    return std::unexpected(new_coded_error(ErrorCode::SnapshotFailed, built.error().text()));
  }

  // The snapshot stands: an old one that cannot go now stays until a later snapshot
  // prunes it. Listed and removed through the held backups folder, so that a link swapped
  // in for it meanwhile leads the prune nowhere else.
  std::size_t keep = request.manual ? kManualSnapshotsKept : kAutoSnapshotsKept;
  const auto kept = read_snapshots_in(fsx::descriptor_path(shelf->fd()));
  for (const auto& old : select_snapshots_to_prune(kept, request.manual, keep)) {
    // A snapshot taken after the clock went back sorts low; it is still kept.
    if (old == info->id) continue;
    auto removed = fsx::remove_entry_renamed(shelf->fd(), old, backups / old, removing_folder_of(request.state_dir));
    if (!removed || *removed) {
      log_warn(log_target::kInstall,
               fmt::format("pruning the snapshot {}: {}", old, (removed ? **removed : removed.error()).text()));
    }
  }
  return std::move(*info);
}

}  // namespace velkaro
