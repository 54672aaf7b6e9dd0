/*
 * Finds the snapshot copy that a component's package can come back from. The index is built first
 * and groups the copies by component id; the choosing functions then take the copies of one id and
 * rely on their order, since the first that fits wins. The names a manifest lists steer that
 * choice when they differ from the catalog's file.
 */
#include "conflicts/backup_index.h"

#include "fsx/fsx.h"
#include "snapshots/snapshot_list.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

Result<BackupIndex> build_backup_index(const fs::path& state_dir, const PackageMatcher& matcher) {
  BackupIndex index;
  // A backups folder that cannot be listed is no client without snapshots.
  auto snapshots = find_snapshots(state_dir);
  if (!snapshots) return std::unexpected(snapshots.error());
  for (const auto& snapshot : *snapshots) {
    fs::path folder = state_dir / kBackupsFolderName / snapshot.id;
    // The parked packages too: a parked package that went missing has its copy there.
    for (const char* part : {"modpack", "mods", "disabled"}) {
      auto files = fsx::list_files(folder / part);
      if (!files) return std::unexpected(files.error());
      for (auto& file : *files) {
        // Only the matching uses the lossy text: the stored path keeps its native bytes, so a name
        // with invalid UTF-8 still leads to its file.
        std::string name = utf8_lossy(file.filename().native());
        if (const CatalogComponent* component = matcher.component_for_file(name)) {
          index[component->id].push_back({snapshot.id, std::move(file)});
        }
      }
    }
  }
  return index;
}

Result<BackupIndex> build_backup_index(const fs::path& state_dir, const Catalog& catalog) {
  return build_backup_index(state_dir, PackageMatcher(catalog));
}

std::optional<BackupCopy> find_verified_copy(const std::vector<CatalogComponent>& components, std::string_view id,
                                             const std::vector<BackupCopy>& copies) {
  if (copies.empty()) return std::nullopt;
  const CatalogComponent* component = find_component(components, id);
  // With no digest there is nothing to compare, so the first copy is taken without hashing, also
  // for an id the catalog does not know.
  if (component == nullptr || !component->sha256) return copies.front();
  for (const auto& copy : copies) {
    // A copy that cannot be hashed is passed over like one with another digest, so an unreadable
    // newer copy does not hide a good older one.
    auto digest = fsx::sha256_file(copy.path);
    if (digest && iequals_ascii(*digest, *component->sha256)) return copy;
  }
  return std::nullopt;
}

std::map<std::string, std::string> listed_packages(const InstallManifest& manifest, const PackageMatcher& matcher) {
  std::map<std::string, std::string> listed;
  for (const auto& file : manifest.files) {
    std::string name = file.filename().native();
    if (const CatalogComponent* owner = matcher.component_for_file(utf8_lossy(name))) {
      // emplace keeps the first entry, so of two listed files of one component the earlier one
      // stands.
      listed.emplace(owner->id, std::move(name));
    }
  }
  return listed;
}

std::optional<RestorableCopy> find_restorable_copy(const std::vector<CatalogComponent>& components, std::string_view id,
                                             const std::vector<BackupCopy>& copies,
                                             const std::optional<std::string>& listed) {
  const CatalogComponent* component = find_component(components, id);
  if (listed && (component == nullptr || *listed != component->file)) {
    for (const auto& copy : copies) {
      // Returned without a digest, because the catalog's belongs to a file of another name. When
      // no copy has the listed name, the choice goes on by digest below.
      if (copy.path.filename().native() == *listed) return RestorableCopy{copy, std::nullopt};
    }
  }
  auto copy = find_verified_copy(components, id, copies);
  if (!copy) return std::nullopt;
  return RestorableCopy{std::move(*copy), component != nullptr ? component->sha256 : std::nullopt};
}

}  // namespace velkaro
