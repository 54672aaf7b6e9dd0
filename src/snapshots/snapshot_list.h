// Reading snapshots back: the folders backups/<id> of a client state folder, each
// described by its snapshot.ini.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/ini.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

inline constexpr std::string_view kBackupsFolderName = "backups";
inline constexpr std::string_view kSnapshotIniName = "snapshot.ini";
inline constexpr std::string_view kSnapshotSection = "snapshot";
// The component items the manifest recorded when the snapshot was taken, "," between
// them (an item never holds one): a restore gives them back to the manifest, so a
// component whose package was missing then reads as missing again. Older snapshots
// lack the key.
inline constexpr std::string_view kSnapshotComponentsKey = "components";
std::string join_components(const std::vector<std::string>& items);
std::vector<std::string> split_components(std::string_view text);

// The parts in their fixed order; "mods" and "res_mods" belong to an older layout that is
// still read and restored, never written.
inline constexpr std::array<std::string_view, 6> kSnapshotPartNames = {"mods",     "res_mods", "modpack",
                                                                       "disabled", "configs",  "removed"};

struct SnapshotPart {
  std::string name;
  // Where the part was copied from; informational only, never a place to write.
  std::filesystem::path target;
  bool existed = false;
};

struct SnapshotInfo {
  std::string id;
  std::string date;
  std::vector<SnapshotPart> parts;
  std::uint64_t size_bytes = 0;
  bool manual = false;
};

// Not empty and made only of the digits 0 to 9 and "-": the names the engine gives, and
// the only ones that can never reach outside the backups folder.
bool is_snapshot_id(std::string_view id);

// The part when its key is present and not empty; existed is "1", "yes" or "true" in any
// ASCII case under "<name>_exists".
std::optional<SnapshotPart> read_snapshot_part(const IniDocument& ini, std::string_view name);
// The snapshot in that folder, or none when its snapshot.ini is missing, unreadable or
// not INI. Size is dir_size of the folder.
std::optional<SnapshotInfo> read_snapshot(const std::filesystem::path& folder);
// Every snapshot under <state dir>/backups whose name is a snapshot id, by id in
// descending byte order (the newest first). Never fails: what cannot be read is left out.
std::vector<SnapshotInfo> read_snapshots(const std::filesystem::path& state_dir);
// The same of a backups folder itself (one held by its handle, named through /proc).
std::vector<SnapshotInfo> read_snapshots_in(const std::filesystem::path& backups);

// read_snapshot for a caller that must tell a snapshot that is not there from one that
// cannot be read: an I/O error while reading its snapshot.ini is the error. A missing or
// unparsable snapshot.ini, one over the record limit or no regular file still gives none.
// The snapshot.ini as read comes along, for the keys a restore reads.
struct LoadedSnapshot {
  SnapshotInfo info;
  IniDocument ini;
};
Result<std::optional<LoadedSnapshot>> load_snapshot(const std::filesystem::path& folder);
// read_snapshots for a caller that acts on the answer: an I/O error listing the backups
// folder or reading a snapshot is the error, never a shorter list. A missing backups
// folder holds no snapshot.
Result<std::vector<SnapshotInfo>> find_snapshots(const std::filesystem::path& state_dir);

// [{"id", "date", "kind", "sizeBytes", "parts": [{"name", "target", "existed"}]}]
OrderedJson serialize_snapshot_list(const std::vector<SnapshotInfo>& snapshots);

}  // namespace velkaro
