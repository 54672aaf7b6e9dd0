/*
 * Puts a plan's packages on disk in steps: all are staged first, then the files to retire are
 * gathered, and one commit call gets both. The manifest and the client's ini are written only
 * after that commit, so an error before it reaches neither record. A replacing plan retires owned
 * files found through the manifest or in the two folders; any other plan retires just differently
 * named files of the incoming components.
 */
#include "install/apply.h"

#include <algorithm>

#include "catalog/ownership.h"
#include "fsx/fsx.h"
#include "install/manifest.h"
#include "install/staging.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// Lexically inside the folder, by whole components.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Normalizing first resolves dot-dot steps, so /g/c/../x is compared as /g/x. Against the folder
  // /g/c, /g/c/mods/a passes, while /g/c2/a fails because c2 is not c.
  fs::path p = path.lexically_normal();
  fs::path f = folder.lexically_normal();
  if (!p.is_absolute() || !f.is_absolute()) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator of the folder
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

std::string file_name_text(const fs::path& path) { return display_path(path.filename()); }

void add_once(std::vector<fs::path>& list, const fs::path& path) {
  // One file can be both recorded in the manifest and found by a listing, yet it must be retired
  // once.
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

Result<std::vector<std::string>> apply_packages(const ApplyPlan& plan) {
  const fs::path parked = plan.state_dir / kParkedFolderName;
  const fs::path& mods = plan.client.mods_dir;

  std::vector<StagedPackage> items;
  items.reserve(plan.packages.size());
  for (const auto& p : plan.packages) {
    items.push_back({plan.parked_ids.contains(p.package.id) ? parked : mods, p.package.file, p.bytes,
                     p.package.sha256});
  }
  auto staged = stage_packages(items);
  if (!staged) return std::unexpected(staged.error());

  std::vector<fs::path> retire;
  if (plan.replace) {
    auto manifest = read_manifest(plan.state_dir);
    if (!manifest) {
      // This return comes before the commit, so the staged files have to be dropped here.
      discard_staged(*staged);
      return std::unexpected(manifest.error());
    }
    std::vector<fs::path> candidates;
    if (*manifest) {
      // Recorded paths count only inside the client, so an edited manifest cannot
      // make an installation delete files elsewhere.
      for (const auto& f : (*manifest)->files) {
        if (lies_inside(f, plan.client.path)) candidates.push_back(f);
      }
    }
    for (const auto& f : fsx::list_files(mods)) candidates.push_back(f);
    for (const auto& f : fsx::list_files(parked)) candidates.push_back(f);
    for (const auto& c : candidates) {
      // Recorded files may be gone already and the folders can hold other authors' mods, so a
      // candidate must both exist and bear an owned name.
      if (is_existing_regular_file(c) && is_owned_file(plan.catalog, file_name_text(c))) add_once(retire, c);
    }
  } else {
    for (const auto& p : plan.packages) {
      for (const fs::path* folder : {&mods, &parked}) {
        for (const auto& f : fsx::list_files(*folder)) {
          std::string name = file_name_text(f);
          if (name == p.package.file) continue;
          const CatalogComponent* owner = component_for_file(plan.catalog, name);
          if (owner != nullptr && owner->id == p.package.id) add_once(retire, f);
        }
      }
    }
  }

  if (auto committed = commit_staged(*staged, retire); !committed) return std::unexpected(committed.error());

  if (plan.replace) {
    auto manifest = read_manifest(plan.state_dir);
    if (!manifest) return std::unexpected(manifest.error());
    if (*manifest) {
      // The rebuild below lists only what is on disk now.
      (*manifest)->components.clear();
      // sync_manifest is given only the state folder, so the emptied list must be on disk before
      // it runs.
      if (auto written = write_manifest(plan.state_dir, **manifest); !written) return std::unexpected(written.error());
    }
  }
  auto synced = sync_manifest(plan.state_dir, plan.client, plan.catalog);
  if (!synced) return std::unexpected(synced.error());
  // Set after the sync, so the manifest written next carries this plan's version and time.
  synced->modpack = plan.release_version;
  synced->date = install_timestamp();
  if (auto written = write_manifest(plan.state_dir, *synced); !written) return std::unexpected(written.error());
  if (auto written = write_client_ini(plan.state_dir, plan.client); !written) return std::unexpected(written.error());

  std::vector<std::string> ids;
  ids.reserve(plan.packages.size());
  for (const auto& p : plan.packages) ids.push_back(p.package.id);
  return ids;
}

}  // namespace velkaro
