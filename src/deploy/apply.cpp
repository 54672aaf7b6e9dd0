#include "deploy/apply.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "deploy/folder_files.h"
#include "deploy/manifest.h"
#include "deploy/removal_guard.h"
#include "deploy/staging.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

bool is_existing_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(fsx::through_held(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string file_name_text(const fs::path& path) { return display_path(path.filename()); }

// The retire list in the order of its candidates, each path once.
class RetireList {
 public:
  void add(const fs::path& path) {
    if (taken_.insert(path).second) paths_.push_back(path);
  }
  const std::vector<fs::path>& paths() const { return paths_; }

 private:
  std::vector<fs::path> paths_;
  PathSet taken_;
};

// The names of our own staged files in each of the folders: they are on their way in,
// never out, so the scans skip them by name.
using StagedNames = std::vector<std::unordered_set<std::string>>;

StagedNames staged_names(const ApplyPlan& plan, const std::vector<StagedFile>& staged) {
  StagedNames names(2);  // the mods folder, the parked folder
  const std::filesystem::path parked = plan.state_dir / kParkedFolderName;
  for (const auto& file : staged) {
    std::size_t folder = file.target.parent_path() == parked ? 1 : 0;
    names[folder].emplace(file.staged.filename().native());  // the file name, as the listing gives it
  }
  if (plan.client.mods_dir == parked) {
    names[0].merge(names[1]);
    names[1] = names[0];
  }
  return names;
}

// Full installation: every mod-pack file of the client. Recorded paths count only when
// they resolve inside the client (resolves_inside_client), so neither an edited
// manifest nor a link in the client can make an installation retire files elsewhere.
Status retire_every_owned_file(const ApplyPlan& plan, const PackageMatcher& matcher, const InstallManifest* manifest,
                               const std::vector<fs::path>& folders, const StagedNames& staged, RetireList& retire) {
  if (manifest != nullptr) {
    ClientRemovalGuard guard(plan.client.path);
    for (const auto& f : manifest->files) {
      if (guard.allows(f) && is_existing_regular_file(f) && matcher.is_owned_file(file_name_text(f))) retire.add(f);
    }
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto files = list_folder_files(folders[i]);
    if (!files) return std::unexpected(files.error());
    for (const auto& f : *files) {
      if (!f.regular || staged[i].contains(f.name)) continue;
      if (matcher.is_owned_file(utf8_lossy(f.name))) retire.add(folders[i] / f.name);
    }
  }
  return {};
}

// Added packages: the other versions of the components being applied. Each folder is
// listed once and each name tested once, however many packages there are.
Status retire_other_versions(const ApplyPlan& plan, const PackageMatcher& matcher, const std::vector<fs::path>& folders,
                             const StagedNames& staged, RetireList& retire) {
  struct Owned {
    fs::path path;
    std::string name;
  };
  // Per folder: component id to its files, in listing order.
  std::vector<std::unordered_map<std::string, std::vector<Owned>>> owned(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto files = list_folder_files(folders[i]);
    if (!files) return std::unexpected(files.error());
    for (auto& f : *files) {
      if (staged[i].contains(f.name)) continue;
      std::string name = utf8_lossy(f.name);
      if (const CatalogComponent* owner = matcher.component_for_file(name)) {
        owned[i][owner->id].push_back({folders[i] / f.name, std::move(name)});
      }
    }
  }
  for (const auto& p : plan.packages) {
    for (const auto& by_id : owned) {
      auto files = by_id.find(p.package.id);
      if (files == by_id.end()) continue;
      for (const auto& f : files->second) {
        if (f.name != p.package.file) retire.add(f.path);
      }
    }
  }
  return {};
}

// The change's steps on its record, up to the commit point.
Result<AppliedPackages> apply_steps(const ApplyPlan& plan, recovery::WorkRecord& work) {
  const fs::path parked = plan.state_dir / kParkedFolderName;
  const fs::path& mods = plan.client.mods_dir;
  // The catalog's lowercased texts and lookups, built once for every test below.
  const PackageMatcher matcher(plan.catalog);

  std::vector<StagedPackage> items;
  items.reserve(plan.packages.size() + plan.extras.files.size());
  for (const auto& p : plan.packages) {
    // Written only where each folder really lies inside the client or the state folder.
    bool to_parked = plan.parked_ids.contains(p.package.id);
    items.push_back({to_parked ? parked : mods, p.package.file, p.bytes, p.package.sha256,
                     to_parked ? plan.state_dir : plan.client.path});
  }
  items.insert(items.end(), plan.extras.files.begin(), plan.extras.files.end());
  auto staged = stage_packages(items, work);
  if (!staged) return std::unexpected(staged.error());
  if (!plan.extras.copies.empty()) {
    auto into = fsx::PinnedFolder::make(mods, plan.client.path);
    if (!into) return std::unexpected(into.error());
    auto copies = stage_copies(plan.extras.copies, *into, work);
    if (!copies) return std::unexpected(copies.error());
    staged->insert(staged->end(), copies->begin(), copies->end());
  }
  const StagedNames staged_in = staged_names(plan, *staged);

  const std::vector<fs::path> folders = {mods, parked};
  RetireList retire;
  Status listed;
  // Read for the retire list of a full installation; nothing changes it before the
  // rebuild after the placements, which starts from it.
  std::optional<std::optional<InstallManifest>> recorded;
  if (plan.replace) {
    auto manifest = read_manifest(plan.state_dir);
    if (!manifest) return std::unexpected(manifest.error());
    recorded = std::move(*manifest);
    listed = retire_every_owned_file(plan, matcher, *recorded ? &**recorded : nullptr, folders, staged_in, retire);
  } else {
    listed = retire_other_versions(plan, matcher, folders, staged_in, retire);
  }
  // A folder that could not be listed in full would leave old versions beside the new.
  if (!listed) return std::unexpected(listed.error());
  for (const auto& path : plan.extras.retire) retire.add(path);

  // The commit tests each folder again as it opens it, so a folder swapped for a link
  // since the retire list was made leads it nowhere else.
  const ClientRemovalGuard in_client(plan.client.path);
  // Anchored at the state folder, not at the parked folder: a parked folder swapped for a
  // link would otherwise make its target the allowed place.
  const ClientRemovalGuard in_state(plan.state_dir);
  auto may_retire_in = [&](const fsx::FolderHandle& folder) {
    return in_client.allows_folder(folder) || in_state.allows_folder(folder);
  };
  if (auto placed = commit_staged(*staged, retire.paths(), work, plan.move, may_retire_in); !placed) {
    return std::unexpected(placed.error());
  }
  if (auto aside = set_aside_entries(plan.extras.remove, plan.client.path, work); !aside) return std::unexpected(aside.error());
  if (auto written = write_state_files(plan.state_dir, plan.extras.state_files, work); !written) {
    return std::unexpected(written.error());
  }
  // The manifest is rebuilt in memory and written once, so a failure before its rename
  // leaves the one in place as it was.
  if (!recorded) {
    auto manifest = read_manifest(plan.state_dir);
    if (!manifest) return std::unexpected(manifest.error());
    recorded = std::move(*manifest);
  }
  // A full installation lists only what is on disk now.
  if (plan.replace && *recorded) (*recorded)->components.clear();
  auto in_mods = owner_index(mods, matcher);
  if (!in_mods) return std::unexpected(in_mods.error());
  auto in_parked = owner_index(parked, matcher);
  if (!in_parked) return std::unexpected(in_parked.error());
  AppliedPackages out;
  out.manifest = synced_manifest(std::move(*recorded), plan.client, plan.catalog, *in_mods, *in_parked);
  out.manifest.modpack = plan.release_version;
  out.manifest.date = install_timestamp();
  if (plan.extras.edit_manifest) plan.extras.edit_manifest(out.manifest);
  if (auto written = write_client_records(plan.state_dir, out.manifest, &plan.client, work); !written) {
    return std::unexpected(written.error());
  }
  out.mods = std::move(*in_mods);
  out.parked = std::move(*in_parked);
  out.ids.reserve(plan.packages.size());
  for (const auto& p : plan.packages) out.ids.push_back(p.package.id);
  return out;
}

}  // namespace

Result<AppliedPackages> apply_packages(const ApplyPlan& plan, recovery::WorkRecord& record) {
  // Every step of the change is on record before it is made, so that a kill is settled
  // as a failure here is, by the record's undo; past the commit point the change stands,
  // and what it set aside goes now or with the next settling.
  return record.run([&] { return apply_steps(plan, record); });
}

}  // namespace velkaro
