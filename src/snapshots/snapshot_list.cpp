#include "snapshots/snapshot_list.h"

#include <algorithm>

#include "fsx/fsx.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

bool is_snapshot_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<SnapshotPart> read_snapshot_part(const IniDocument& ini, std::string_view name) {
  auto target = ini.get(kSnapshotSection, name);
  if (!target || trim_white_space(*target).empty()) return std::nullopt;
  auto flag = ini.get(kSnapshotSection, std::string(name) + "_exists");
  std::string lowered = ascii_lower(flag.value_or(""));
  bool existed = lowered == "1" || lowered == "yes" || lowered == "true";
  return SnapshotPart{std::string(name), fs::path(*target), existed};
}

std::optional<SnapshotInfo> read_snapshot(const fs::path& folder) {
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto ini = load_ini(folder / kSnapshotIniName);
  if (!ini || !*ini) return std::nullopt;
  SnapshotInfo info;
  info.id = utf8_lossy(name.native());
  for (std::string_view part : kSnapshotPartNames) {
    if (auto p = read_snapshot_part(**ini, part)) info.parts.push_back(std::move(*p));
  }
  info.date = (*ini)->get(kSnapshotSection, "date").value_or("");
  info.manual = (*ini)->get(kSnapshotSection, "kind") == std::optional<std::string>("manual");
  info.size_bytes = fsx::dir_size(folder);
  return info;
}

std::vector<SnapshotInfo> read_snapshots(const fs::path& state_dir) {
  std::vector<SnapshotInfo> out;
  fs::path backups = state_dir / kBackupsFolderName;
  std::error_code ec;
  fs::directory_iterator it(backups, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Other folders under backups are not snapshots, whatever they hold; nor is a link.
    if (!is_snapshot_id(it->path().filename().native())) continue;
    std::error_code kind;
    if (it->symlink_status(kind).type() != fs::file_type::directory || kind) continue;
    if (auto info = read_snapshot(it->path())) out.push_back(std::move(*info));
  }
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.id > b.id; });
  return out;
}

OrderedJson serialize_snapshot_list(const std::vector<SnapshotInfo>& snapshots) {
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
