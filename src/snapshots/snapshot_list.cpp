/*
 * Turns snapshot folders into SnapshotInfo values, and those into JSON. Both folder readers build
 * their answer through snapshot_name and info_of but differ on failure: read_snapshot and the
 * read_snapshots pair leave out what they cannot read, while load_snapshot and find_snapshots hand
 * back an I/O error. Both listings check the name and the kind of an entry before they read it,
 * then sort by id.
 */
#include "snapshots/snapshot_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "text/utf8.h"

namespace velkaro {

// Nothing is escaped, so an item with a comma in it would come back from split_components as two.
// An empty list gives an empty text, which splits back into an empty list.
std::string join_components(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) comma = text.size();
    // Empty pieces are dropped: in "a,,b" the second round has from and comma both at 2, adds
    // nothing and goes on at 3, which leaves "a" and "b".
    if (comma > from) out.emplace_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}
namespace fs = std::filesystem;

bool is_snapshot_id(std::string_view id) {
  // Neither "." nor "/" passes, which rules out ".." and nested paths.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<SnapshotPart> read_snapshot_part(const IniDocument& ini, std::string_view name) {
  auto target = ini.get(kSnapshotSection, name);
  // A value of white space alone counts as absent; any other is kept untrimmed as the target.
  if (!target || trim_white_space(*target).empty()) return std::nullopt;
  auto flag = ini.get(kSnapshotSection, std::string(name) + "_exists");
  // A missing flag reads as not existed, which matters to a restore: a "modpack" part that did not
  // exist takes the current packages away.
  std::string lowered = ascii_lower(flag.value_or(""));
  bool existed = lowered == "1" || lowered == "yes" || lowered == "true";
  return SnapshotPart{std::string(name), fs::path(*target), existed};
}

namespace {

// The folder's name as a snapshot's id; empty when it has none.
fs::path snapshot_name(const fs::path& folder) {
  fs::path name = folder.filename();
  // A path with a trailing slash has an empty filename: "backups/12/" takes "12" from its parent
  // path instead.
  if (name.empty()) name = folder.parent_path().filename();
  if (name == "." || name == "..") return {};
  return name;
}

SnapshotInfo info_of(const fs::path& folder, const fs::path& name, const IniDocument& ini) {
  SnapshotInfo info;
  info.id = utf8_lossy(name.native());
  // The parts follow kSnapshotPartNames, not the order of the file, and a restore applies them in
  // this order.
  for (std::string_view part : kSnapshotPartNames) {
    if (auto p = read_snapshot_part(ini, part)) info.parts.push_back(std::move(*p));
  }
  info.date = ini.get(kSnapshotSection, "date").value_or("");
  // An exact comparison: a missing kind, or "Manual", makes the snapshot an automatic one.
  info.manual = ini.get(kSnapshotSection, "kind") == std::optional<std::string>("manual");
  info.size_bytes = fsx::dir_size(folder);
  return info;
}

// What tells a snapshot.ini that is not there or no record from one the disk fails to give.
bool names_no_record(const AppError& error) {
  if (fsx::is_too_large(error)) return true;
  int e = error.sys_errno();
  // An error without an errno did not come from the system, and EISDIR, ELOOP and ENXIO tell of
  // something other than a plain file under the name. Other codes, such as EIO, stay errors.
  return e == 0 || fsx::is_missing(e) || e == EISDIR || e == ELOOP || e == ENXIO;
}

}  // namespace

std::optional<SnapshotInfo> read_snapshot(const fs::path& folder) {
  fs::path name = snapshot_name(folder);
  if (name.empty()) return std::nullopt;
  auto ini = load_ini(folder / kSnapshotIniName);
  // A failed load and a file that gives no document end the same way here; a caller that must tell
  // them apart uses load_snapshot.
  if (!ini || !*ini) return std::nullopt;
  return info_of(folder, name, **ini);
}

Result<std::optional<LoadedSnapshot>> load_snapshot(const fs::path& folder) {
  fs::path name = snapshot_name(folder);
  if (name.empty()) return std::nullopt;
  fs::path path = folder / kSnapshotIniName;
  struct stat st {};
  if (::stat(fsx::through_held(path).c_str(), &st) != 0) {
    if (fsx::is_missing(errno)) return std::nullopt;
    return std::unexpected(io_error_at(errno, path));
  }
  // A FIFO or a folder under the name is turned away before the read. The file can still change
  // between the two, so names_no_record sorts the errors of the read as well.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = fsx::read_file_bytes(path, fsx::kRecordReadLimit);
  if (!bytes) {
    if (names_no_record(bytes.error())) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  auto ini = parse_ini_text(whatwg_decode(*bytes));
  if (!ini) return std::nullopt;
  // Built before the return moves the document away, since info_of reads from it.
  SnapshotInfo info = info_of(folder, name, *ini);
  return LoadedSnapshot{std::move(info), std::move(*ini)};
}

Result<std::vector<SnapshotInfo>> find_snapshots(const fs::path& state_dir) {
  std::vector<SnapshotInfo> out;
  fs::path backups = state_dir / kBackupsFolderName;
  auto folder = fsx::FolderHandle::open(backups);
  if (!folder) {
    int e = folder.error().sys_errno();
    if (fsx::is_missing(e)) return out;
    return std::unexpected(folder.error());
  }
  auto names = folder->entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (!is_snapshot_id(name)) continue;
    auto kind = folder->entry_kind(name);
    if (!kind) {
      if (kind.error().sys_errno() == ENOENT) continue;  // removed since it was listed
      return std::unexpected(kind.error());
    }
    if (*kind != fsx::EntryKind::Folder) continue;
    auto loaded = load_snapshot(backups / name);
    if (!loaded) return std::unexpected(loaded.error());
    if (*loaded) out.push_back(std::move((*loaded)->info));
  }
  // Byte order follows age only while ids have the same width: "9" would come ahead of "10".
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.id > b.id; });
  return out;
}

std::vector<SnapshotInfo> read_snapshots(const fs::path& state_dir) {
  return read_snapshots_in(state_dir / kBackupsFolderName);
}

std::vector<SnapshotInfo> read_snapshots_in(const fs::path& backups) {
  std::vector<SnapshotInfo> out;
  std::error_code ec;
  fs::directory_iterator it(fsx::through_held(backups), ec);
  // A folder that cannot be opened gives no rounds at all; an error while advancing ends the loop
  // and keeps what was found so far.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Other folders under backups are not snapshots, whatever they hold; nor is a link.
    if (!is_snapshot_id(it->path().filename().native())) continue;
    // Kept apart from ec, which the loop tests: one entry that cannot be looked at is skipped
    // without ending the listing.
    std::error_code kind;
    if (it->symlink_status(kind).type() != fs::file_type::directory || kind) continue;
    if (auto info = read_snapshot(it->path())) out.push_back(std::move(*info));
  }
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.id > b.id; });
  return out;
}

OrderedJson serialize_snapshot_list(const std::vector<SnapshotInfo>& snapshots) {
  // Made as an array from the start, so that no snapshots give [] and not null; the same holds for
  // the parts below.
  OrderedJson list = OrderedJson::array();
  for (const auto& s : snapshots) {
    OrderedJson item = OrderedJson::object();
    item["id"] = s.id;
    item["date"] = s.date;
    item["kind"] = s.manual ? "manual" : "auto";
    item["sizeBytes"] = s.size_bytes;
    OrderedJson parts = OrderedJson::array();
    for (const auto& p : s.parts) {
      OrderedJson part = OrderedJson::object();
      part["name"] = p.name;
      part["target"] = display_path(p.target);
      part["existed"] = p.existed;
      parts.push_back(std::move(part));
    }
    item["parts"] = std::move(parts);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace velkaro
