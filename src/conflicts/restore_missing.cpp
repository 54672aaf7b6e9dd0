#include "conflicts/restore_missing.h"

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/client_state.h"
#include "clients/running_game.h"
#include "conflicts/backup_index.h"
#include "deploy/interrupted_work.h"
#include "deploy/manifest.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "state/client_lock.h"
#include "state/manager.h"
#include "state/open_client.h"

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
  auto guard = lock_operation(manager);
  if (!guard) return std::unexpected(guard.error());
  auto context = open_supported_context(manager, client_path);
  if (!context) return std::unexpected(context.error());
  auto client_lock = lock_client(manager, context->client.path);
  if (!client_lock) return std::unexpected(client_lock.error());
  if (auto idle = ensure_game_not_running(context->client.path); !idle) return std::unexpected(idle.error());
  // A killed operation's set-aside packages come back first, so they are not taken for missing.
  if (auto settled = settle_client(context->client, context->state_dir, PackageMatcher(*context->catalog)); !settled) {
    return std::unexpected(settled.error());
  }
  auto report = scan_packages(*context);
  if (!report) return std::unexpected(report.error());
  const PackageMatcher matcher(*context->catalog);
  auto indexed = build_backup_index(context->state_dir, matcher);
  if (!indexed) return std::unexpected(indexed.error());
  const BackupIndex& index = *indexed;

  std::vector<WorkItem> work;
  for (const auto& m : report->missing) work.push_back({m.id, std::nullopt});
  for (const auto& r : report->replaced) work.push_back({r.id, r.file});

  const fs::path& mods = context->client.mods_dir;
  // Held by its handle once made inside the client: a mods folder swapped for a link
  // meanwhile receives no copy and loses no file.
  std::optional<fsx::PinnedFolder> pinned;
  std::size_t restored = 0;
  // Every package put back and every file it replaces is on record before the step, and
  // so is the manifest: an error, like a kill, leaves the client as it was.
  fsx::WorkRecord record(context->state_dir, context->client.path);
  auto fail = [&](AppError error) -> Result<ConflictReport> {
    if (auto undone = record.settle(); !undone) {
      return std::unexpected(new_coded_error(ErrorCode::RollbackFailed, error.text()));
    }
    return std::unexpected(std::move(error));
  };
  for (const auto& item : work) {
    auto copies = index.find(item.id);
    if (copies == index.end()) continue;
    auto copy = find_verified_copy(context->catalog->components, item.id, copies->second);
    if (!copy || !copy->path.has_filename()) continue;
    const fs::path name = copy->path.filename();
    if (!pinned) {
      auto folder = fsx::PinnedFolder::make(mods, context->client.path);
      if (!folder) return fail(folder.error());
      pinned = std::move(*folder);
    }
    const CatalogComponent* component = find_component(context->catalog->components, item.id);
    std::optional<std::string_view> expected;
    if (component != nullptr && component->sha256) expected = *component->sha256;
    // What stands under the name keeps a second name until the restore is through.
    if (auto kept = record.keep_file(*pinned, name.native()); !kept) return fail(kept.error());
    if (auto noted = record.will_stage(*pinned, {name.native() + ".part"}); !noted) return fail(noted.error());
    if (auto copied = fsx::copy_file_verified(copy->path, *pinned, name.native(), expected); !copied) {
      return fail(copied.error());
    }
    // Linux tells names apart by letter case: only the very same name was overwritten.
    fs::path old_name = item.old_file ? fs::path(*item.old_file).filename() : fs::path();
    if (!old_name.empty() && old_name != name && pinned->has_entry(old_name.native())) {
      // Set aside until the restore is through.
      const std::string old = old_name.native();
      std::string aside = fsx::free_name(*pinned, old, ".vrk-old");
      if (auto noted = record.will_set_aside(*pinned, old, aside); !noted) return fail(noted.error());
      if (auto moved = pinned->rename_new(old, aside); !moved) return fail(moved.error());
    }
    ++restored;
  }
  if (restored == 0) {
    return std::unexpected(new_coded_error(ErrorCode::NothingToRestore, "no snapshot has the missing packages"));
  }
  auto state = fsx::PinnedFolder::open(context->state_dir, context->state_dir);
  if (!state) return fail(state.error());
  if (auto kept = record.keep_file(*state, std::string(kManifestFileName)); !kept) return fail(kept.error());
  if (auto synced = sync_manifest(context->state_dir, context->client, matcher); !synced) return fail(synced.error());
  if (auto committed = record.commit(); !committed) return fail(committed.error());
  // What the restore replaced goes now, or with the next settling when it cannot.
  if (auto finished = record.settle(); !finished) {
    log_warn(log_target::kPatchStage, fmt::format("restore missing: {}", finished.error().text()));
  }
  return scan_packages(*context);
}

}  // namespace velkaro
