/*
 * Decides from a manifest and folder listings whether an installation is there, taking the
 * cheapest evidence first. Both manifest_counts overloads put their facts through
 * counts_as_installed, and read_installed_manifest turns the answer into a manifest or none. A
 * folder that cannot be listed ends the search with its error, never with a no.
 */
#include "deploy/modpack_presence.h"

#include <vector>

#include "deploy/folder_files.h"

namespace velkaro {
namespace fs = std::filesystem;

bool counts_as_installed(bool has_manifest, bool records_components, bool holds_packages) {
  return has_manifest && (records_components || holds_packages);
}

Result<bool> holds_package(const fs::path& folder, const PackageMatcher& matcher) {
  auto files = list_folder_files(folder);
  if (!files) return std::unexpected(files.error());
  for (const FolderFile& file : *files) {
    if (matcher.is_owned_file(file.name)) return true;
  }
  return false;
}

Result<bool> manifest_counts(const InstallManifest& manifest, const fs::path& state_dir, const fs::path& mods_dir,
                             const PackageMatcher& matcher) {
  // The last false means packages not looked for yet, so a yes here costs no disk access.
  if (counts_as_installed(true, !manifest.components.empty(), false)) return true;
  std::vector<fs::path> folders{mods_dir};
  // Another game version's folder beside the client's own, never one outside the client.
  if (manifest.mods.is_absolute() && manifest.mods != mods_dir &&
      manifest.mods.lexically_normal().parent_path() == mods_dir.lexically_normal().parent_path()) {
    // With mods_dir "/c/mods/2.0", a recorded "/c/mods/1.9" shares the parent and is added;
    // "/d/mods/1.9" is not.
    folders.push_back(manifest.mods);
  }
  folders.push_back(state_dir / kParkedFolderName);
  for (const fs::path& folder : folders) {
    auto holds = holds_package(folder, matcher);
    if (!holds) return std::unexpected(holds.error());
    if (counts_as_installed(true, false, *holds)) return true;
  }
  return false;
}

Result<bool> manifest_counts(const InstallManifest& manifest, const fs::path& state_dir, const fs::path& mods_dir,
                             const OwnerIndex& mods, const OwnerIndex& parked, const Catalog& catalog) {
  if (counts_as_installed(true, !manifest.components.empty(), !mods.empty() || !parked.empty())) return true;
  // Empty indexes do not settle it: they cover neither the recorded folder of another game version
  // nor files that only the owned patterns name.
  return manifest_counts(manifest, state_dir, mods_dir, PackageMatcher(catalog));
}

Result<std::optional<InstallManifest>> read_installed_manifest(const fs::path& state_dir, const fs::path& mods_dir,
                                                               const PackageMatcher& matcher) {
  auto manifest = read_manifest(state_dir);
  if (!manifest || !*manifest) return manifest;
  auto counts = manifest_counts(**manifest, state_dir, mods_dir, matcher);
  if (!counts) return std::unexpected(counts.error());
  // A success holding none, so callers see the same result as for a missing manifest.
  if (!*counts) return std::optional<InstallManifest>();
  return manifest;
}

}  // namespace velkaro
