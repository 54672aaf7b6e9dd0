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
  if (component == nullptr || !component->sha256) return copies.front();
  for (const auto& copy : copies) {
    auto digest = fsx::sha256_file(copy.path);
    if (digest && iequals_ascii(*digest, *component->sha256)) return copy;
  }
  return std::nullopt;
}

}  // namespace velkaro
