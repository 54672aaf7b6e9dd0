#include "conflicts/restore_missing.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/client_state.h"
#include "conflicts/backup_index.h"
#include "deploy/change_steps.h"
#include "deploy/commit.h"
#include "deploy/manifest.h"
#include "fsx/fsx.h"
#include "recovery/work_record.h"
#include "log/log.h"
#include "state/client_change.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

struct WorkItem {
  std::string id;
  // The installed file of a replaced package.
  std::optional<std::string> old_file;
};

}  // namespace

Result<ConflictReport> restore_missing(Manager& manager, const std::optional<fs::path>& client_path) {
  // A killed change's packages set aside come back first, so they are not taken for missing.
  auto change = ClientChange::begin(manager, client_path);
  if (!change) return std::unexpected(change.error());
  const ClientContext* context = &change->context();
  auto report = scan_packages(*context);
  if (!report) return std::unexpected(report.error());
  const PackageMatcher matcher(*context->catalog);
  auto indexed = build_backup_index(context->state_dir, matcher);
  if (!indexed) return std::unexpected(indexed.error());
  const BackupIndex& index = *indexed;

  std::vector<WorkItem> work;
  for (const auto& m : report->missing) work.push_back({m.id, std::nullopt});
  for (const auto& r : report->replaced) work.push_back({r.id, r.file});

  // A package that went missing from the parked folder comes back there: the component
  // stays off as the user set it. A missing one comes back as the manifest names it.
  auto manifest = read_manifest(context->state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  std::set<std::string> parked_ids;
  std::map<std::string, std::string> listed;
  if (*manifest) {
    parked_ids.insert((*manifest)->disabled.begin(), (*manifest)->disabled.end());
    listed = listed_packages(**manifest, matcher);
  }

  struct Target {
    fs::path path;
    fs::path root;
    std::vector<CopyItem> copies;
  };
  Target mods{context->client.mods_dir, context->client.path, {}};
  Target parked{context->state_dir / kParkedFolderName, context->state_dir, {}};
  // The installed file of each replaced package whose copy comes under another name.
  std::vector<std::string> superseded;
  for (const auto& item : work) {
    auto copies = index.find(item.id);
    if (copies == index.end()) continue;
    auto name_listed = listed.find(item.id);
    std::optional<std::string> listed_name;
    if (!item.old_file && name_listed != listed.end()) listed_name = name_listed->second;
    auto copy = find_restorable_copy(context->catalog->components, item.id, copies->second, listed_name);
    if (!copy || !copy->copy.path.has_filename()) continue;
    const std::string name = copy->copy.path.filename().native();
    Target& into = !item.old_file && parked_ids.contains(item.id) ? parked : mods;
    into.copies.push_back({copy->copy.path, name, copy->sha256});
    // Linux tells names apart by letter case: only the very same name is replaced.
    if (item.old_file) {
      std::string old = fs::path(*item.old_file).filename().native();
      if (!old.empty() && old != name) superseded.push_back(std::move(old));
    }
  }
  if (mods.copies.empty() && parked.copies.empty()) {
    return std::unexpected(new_coded_error(ErrorCode::NothingToRestore, "no snapshot has the missing packages"));
  }
  // Every package put back, what it replaces and the manifest are on record before they
  // change: an error, like a kill, leaves the client as it was.
  auto restored_all = change->run([&](recovery::WorkRecord& record) -> Status {
    std::vector<StagedFile> staged;
    std::optional<fsx::PinnedFolder> mods_folder;
    for (Target* target : {&mods, &parked}) {
      if (target->copies.empty()) continue;
      // Held by its handle once made inside its root: a folder swapped for a link
      // meanwhile receives no copy and loses no file.
      auto folder = fsx::PinnedFolder::make(target->path, target->root);
      if (!folder) return std::unexpected(folder.error());
      auto copies = stage_copies(target->copies, *folder, record);
      if (!copies) return std::unexpected(copies.error());
      staged.insert(staged.end(), copies->begin(), copies->end());
      if (target == &mods) mods_folder = std::move(*folder);
    }
    if (auto placed = commit_staged(staged, {}, record); !placed) return std::unexpected(placed.error());
    for (const auto& old : superseded) {
      if (auto aside = record.set_aside(*mods_folder, old); !aside) return std::unexpected(aside.error());
    }
    auto rebuilt = rebuilt_manifest(context->state_dir, context->client, matcher);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    return write_client_records(context->state_dir, *rebuilt, nullptr, record);
  });
  if (!restored_all) return std::unexpected(restored_all.error());
  // The change stands: a report that cannot be made anew now is the one from before,
  // without what came back.
  auto after = scan_packages(*context);
  if (after) return after;
  log_warn(log_target::kPatchStage, fmt::format("restore missing: {}", after.error().text()));
  std::set<std::string> restored;
  for (const Target* target : {&mods, &parked}) {
    for (const auto& copy : target->copies) {
      if (const CatalogComponent* owner = matcher.component_for_file(copy.name)) restored.insert(owner->id);
    }
  }
  std::erase_if(report->missing, [&](const MissingPackage& m) { return restored.contains(m.id); });
  std::erase_if(report->replaced, [&](const ReplacedPackage& r) { return restored.contains(r.id); });
  return report;
}

}  // namespace velkaro
