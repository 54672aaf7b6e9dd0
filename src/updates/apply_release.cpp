/*
 * Moves an installed client to a given release. The catalog is refreshed and loaded first, then
 * the disk and the manifest decide which components are selected and which stay parked. Packages
 * and outdated libraries are downloaded before the snapshot is taken, and all of it meets in one
 * ApplyPlan handed to apply_packages. Every step returns its error at once; only a failure of
 * apply_packages goes through the rollback. The ClientChange passed in supplies the context and
 * the records for the snapshot and the undo.
 */
#include "updates/apply_release.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "catalog/component_graph.h"
#include "catalog/ownership.h"
#include "clients/path_key.h"
#include "dependencies/dependency_files.h"
#include "dependencies/dependency_state.h"
#include "dependencies/dependency_transfer.h"
#include "deploy/apply.h"
#include "deploy/manifest.h"
#include "fsx/fsx.h"
#include "install_rollback/rollback.h"
#include "log/log.h"
#include "platform/local_clock.h"
#include "releases/catalog_refresh.h"
#include "releases/release_downloads.h"
#include "snapshots/snapshot_take.h"
#include "state/client_change.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

std::string file_name_text(const fs::path& path) { return display_path(path.filename()); }

// The text after the last "\" or "/" of a manifest components entry.
std::string component_id_part(std::string_view entry) {
  // Both "mods\core" and "mods/core" give "core"; an entry without a separator is taken whole.
  auto cut = entry.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? entry : entry.substr(cut + 1));
}

// Without a manifest, or with a mods path that is not absolute, there is no old folder to look in
// or to carry libraries from.
std::optional<fs::path> old_mods_folder(const std::optional<InstallManifest>& manifest) {
  if (!manifest || !manifest->mods.is_absolute()) return std::nullopt;
  return manifest->mods;
}

// stat follows links, so a mods folder that is a link to a folder counts. Any failure of the call
// reads as "not a folder".
bool is_folder_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Release clone_release(const Release& release) { return Release(release); }

Result<std::vector<CopyItem>> carried_libraries(const InstallManifest* manifest, const fs::path& mods_dir,
                                                const fs::path& old_mods_dir, const std::vector<std::string>& except) {
  std::vector<CopyItem> copies;
  if (manifest == nullptr || same_path(old_mods_dir, mods_dir)) return copies;
  for (const ManifestDependency& entry : manifest->dependencies) {
    // Entries marked user are left where they are, as are the ids the caller excludes.
    if (entry.user || std::find(except.begin(), except.end(), entry.id) != except.end()) continue;
    auto intact = find_intact_dependency_file(old_mods_dir, entry);
    // Two outcomes are kept apart: an error ends the whole plan, while an empty result only means
    // there is no intact file to carry, and the entry is passed over.
    if (!intact) return std::unexpected(intact.error());
    if (!*intact) continue;
    // An existing file is never overwritten, whatever it holds.
    if (metadata_readable(mods_dir / entry.file)) continue;
    // The copy is the file found intact, whatever is swapped in for it meanwhile.
    copies.push_back({**intact, entry.file, entry.sha256, false});
  }
  return copies;
}

Result<std::vector<std::string>> apply_release(Manager& manager, ClientChange& change, Release release) {
  if (auto refreshed = refresh_catalog(release_endpoint(manager), manager.state_root, release); !refreshed) return std::unexpected(refreshed.error());
  // Opened anew with the catalog just refreshed; what a killed change left was settled
  // when the change began, before the packages are read and the snapshot is taken.
  if (auto loaded = change.load_catalog(manager); !loaded) return std::unexpected(loaded.error());
  const ClientContext* context = &change.context();
  const GameClient& client = context->client;
  const Catalog& catalog = *context->catalog;
  const fs::path& state_dir = context->state_dir;

  auto first = read_manifest(state_dir);
  if (!first) return std::unexpected(first.error());
  std::optional<fs::path> old_mods = old_mods_folder(*first);

  auto second = read_manifest(state_dir);
  if (!second) return std::unexpected(second.error());
  const std::optional<InstallManifest>& manifest = *second;

  // Folders that cannot be listed would make parked components enabled and installed
  // ones dropped: the update fails before it downloads anything.
  auto parked_files = fsx::list_files(state_dir / kParkedFolderName);
  if (!parked_files) return std::unexpected(parked_files.error());
  auto mods_files = fsx::list_files(client.mods_dir);
  if (!mods_files) return std::unexpected(mods_files.error());
  // Parked ids come from two sources, the files lying in the parked folder and the disabled list
  // of the manifest. Being in either one is enough.
  std::set<std::string> parked;
  for (const auto& file : *parked_files) {
    if (const auto* owner = component_for_file(catalog, file_name_text(file))) parked.insert(owner->id);
  }
  if (manifest) parked.insert(manifest->disabled.begin(), manifest->disabled.end());

  // The selection grows from three sources: components whose files stand in the mods folder, those
  // the manifest records even if their files are gone, and those the catalog requires. An id may
  // occur more than once here; the selected set below keeps it once.
  std::vector<std::string> seeds;
  for (const auto& file : *mods_files) {
    if (const auto* owner = component_for_file(catalog, file_name_text(file))) seeds.push_back(owner->id);
  }
  if (manifest) {
    for (const auto& entry : manifest->components) seeds.push_back(component_id_part(entry));
  }
  for (const auto& component : catalog.components) {
    if (component.required) seeds.push_back(component.id);
  }

  std::set<std::string> selected;
  for (const auto& id : dependency_closure(catalog.components, seeds)) {
    // A parked component stays parked, even when something requires it.
    if (!parked.contains(id)) selected.insert(id);
  }
  // Parked components are downloaded along with the selected ones. The plan gets the parked set
  // next to the packages, so the two can still be told apart.
  std::set<std::string> download_ids = selected;
  download_ids.insert(parked.begin(), parked.end());

  auto packages = download_packages(release_endpoint(manager), release, download_ids);
  if (!packages) return std::unexpected(packages.error());

  auto third = read_manifest(state_dir);
  if (!third) return std::unexpected(third.error());
  // Stays empty without a manifest, so in that case no library is fetched as outdated.
  std::set<std::string> outdated;
  if (*third) {
    std::vector<fs::path> folders{client.mods_dir};
    // A library may still lie in the folder the manifest names, so both places are checked. Being
    // outdated in one of them is enough, hence the break below.
    if (old_mods) folders.push_back(*old_mods);
    for (const auto& dependency : catalog.dependencies) {
      for (const auto& folder : folders) {
        auto status = dependency_state(folder, &**third, dependency);
        if (!status) return std::unexpected(status.error());
        if (status->state == DependencyState::Outdated) {
          outdated.insert(dependency.id);
          break;
        }
      }
    }
  }
  auto fetched = fetch_dependencies(*manager.download_http, state_dir, client, catalog, outdated, {});
  if (!fetched) return std::unexpected(fetched.error());

  // Downloads can take long enough for the game to be started meanwhile, so this comes after them
  // and before the snapshot and the apply.
  if (auto idle = change.ensure_game_idle(); !idle) return std::unexpected(idle.error());

  // Stays empty when the mods folder is not there, as there is nothing to take; the rollback is
  // then called without a snapshot.
  std::optional<std::string> snapshot_id;
  if (is_folder_following_links(client.mods_dir)) {
    const std::vector<fs::path> none;
    auto taken = create_snapshot_files({state_dir, client, catalog, none, local_clock()->now(), false},
                                       change.snapshot_record());
    if (!taken) return std::unexpected(taken.error());
    snapshot_id = taken->id;
  }

  // The libraries go with the packages, on one record: an outdated one replaced, the
  // rest carried to a new mods folder. A failure of either undoes the whole update.
  auto libraries = plan_library_change(client, catalog, outdated, *fetched, *third ? &**third : nullptr);
  if (!libraries) return std::unexpected(libraries.error());
  // The packages are moved into the plan, so *packages must not be used after this line.
  ApplyPlan plan{state_dir, client, catalog, release.version, std::move(*packages), parked, false};
  plan.extras.files = libraries->files;
  plan.extras.retire = libraries->retire;
  plan.extras.state_files = libraries->notices;
  // Captures libraries by reference, so the plan must not outlive this function's locals. It is
  // used up by apply_packages below.
  plan.extras.edit_manifest = [&](InstallManifest& manifest) { libraries->record_in(manifest); };
  if (old_mods) {
    // Ids in installed are excluded, so a library that this plan replaces is not also carried over
    // in its old form.
    auto carried = carried_libraries(*third ? &**third : nullptr, client.mods_dir, *old_mods, libraries->installed);
    if (!carried) return std::unexpected(carried.error());
    plan.extras.copies = std::move(*carried);
  }
  auto applied = apply_packages(plan, change.record());
  if (!applied) {
    fs::path roaming_root = manager.roaming_root;
    // The rollback yields the error to report, so a failed apply is returned as a failure even
    // when undoing it works.
    return std::unexpected(rollback_with_snapshot(*context, roaming_root, snapshot_id, applied.error(), change.record()));
  }
  return std::move(applied->ids);
}

}  // namespace velkaro
