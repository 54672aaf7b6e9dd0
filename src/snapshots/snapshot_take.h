// Taking snapshots: the mod pack's packages, the parked packages, the in-game
// configuration folder and the files about to be removed, copied into backups/<id>.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/ownership.h"
#include "clients/game_client.h"
#include "deploy/ini.h"
#include "error/app_error.h"
#include "platform/disk_space.h"
#include "recovery/work_record.h"
#include "snapshots/snapshot_list.h"

namespace velkaro {

// What a caller lends the engine for one snapshot.
struct SnapshotRequest {
  const std::filesystem::path& state_dir;
  const GameClient& client;
  // Decides which package files are the mod pack's.
  const Catalog& catalog;
  // Files and folders about to be removed, in the caller's order.
  const std::vector<std::filesystem::path>& files;
  // The local time of the request, which names the snapshot.
  std::tm now;
  bool manual = false;
};

// Room kept free beside the copies themselves.
inline constexpr std::uint64_t kSnapshotSpareBytes = 64ull * 1024 * 1024;
// Snapshots of each kind kept after a new one of that kind.
inline constexpr std::size_t kManualSnapshotsKept = 10;
inline constexpr std::size_t kAutoSnapshotsKept = 3;

// Takes one snapshot: free-space test, copies, snapshot.ini, read-back, pruning of older
// snapshots of its kind (never the new one). NotEnoughSpace before anything is written;
// SnapshotFailed (nothing left behind) when a copy, the description or its read-back
// fails. Once the snapshot stands nothing fails it. The copies go on `record`, the
// client's snapshot record (ClientChange::snapshot_record).
Result<SnapshotInfo> create_snapshot_files(const SnapshotRequest& request, recovery::WorkRecord& record,
                                           const DiskSpaceSource& disks = *disk_space_source());

// The regular files directly in the folder whose names the catalog owns, in listing order;
// the error of a folder that cannot be listed in full.
Result<std::vector<std::filesystem::path>> list_modpack_packages(const std::filesystem::path& folder,
                                                                 const Catalog& catalog);
Result<std::vector<std::filesystem::path>> list_modpack_packages(const std::filesystem::path& folder,
                                                                 const PackageMatcher& matcher);

// "<name>" = the target as text, "<name>_exists" = "1" or "0".
void write_snapshot_part(IniDocument& ini, std::string_view name, const std::filesystem::path& target, bool existed);

// The ids to remove after a new snapshot of that kind: of the list (newest first), the
// snapshots of the same kind beyond the first `keep`.
std::vector<std::string> select_snapshots_to_prune(const std::vector<SnapshotInfo>& snapshots, bool manual,
                                                   std::size_t keep);

// dir_size of a folder (links followed for this test), the length of a file, 0 otherwise.
std::uint64_t path_size(const std::filesystem::path& path);

// "%Y%m%d-%H%M%S" of the local time.
std::string snapshot_id_of(const std::tm& local_time);
// The id, or the first of <id>-2, <id>-3, ... that names nothing under backups.
std::string free_snapshot_id(const std::filesystem::path& backups, const std::string& id);

}  // namespace velkaro
