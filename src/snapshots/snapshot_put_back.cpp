/*
 * Walks the named snapshots in the order given and copies what they hold under removed/mods and
 * removed/res_mods into the matching client folder, where the name is free. Both public functions
 * share this walk; a list of names narrows it. An error returns at once, with the earlier copies
 * still on the caller's record and no undo made here.
 */
#include "snapshots/snapshot_put_back.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "fsx/paths.h"
#include "fsx/pinned_folder.h"
#include "snapshots/snapshot_copy.h"
#include "snapshots/snapshot_restore.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The "removed" parts of the snapshots, each entry the client lacks put back on the record.
// With `files`, only those names of the "mods" parts, looked up without listing a folder.
Status put_back_into(recovery::WorkRecord& record, const fs::path& state_dir, const GameClient& client,
                     const std::vector<std::string>& ids, const std::vector<std::string>* files = nullptr) {
  // A missing folder or a link in its place gives none, so a snapshot without that part is passed
  // over; other failures are errors.
  auto part = [](const fsx::PinnedFolder& folder, const std::string& name) -> Result<std::optional<fsx::PinnedFolder>> {
    auto inner = folder.open_folder(name);
    if (inner) return std::optional<fsx::PinnedFolder>(std::move(*inner));
    int e = inner.error().sys_errno();
    if (fsx::is_missing(e) || e == ELOOP) return std::optional<fsx::PinnedFolder>();
    return std::unexpected(inner.error());
  };
  // The first snapshot to hold a name wins: once its copy is in place, the later ones find the
  // name taken.
  for (const auto& id : ids) {
    auto folder = snapshot_dir(state_dir, id);
    // An id without a snapshot fails the call; it is not skipped.
    if (!folder) return std::unexpected(folder.error());
    auto snapshot = fsx::PinnedFolder::open(*folder, state_dir, true);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto removed = part(*snapshot, "removed");
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) continue;
    for (auto [name, target] : {std::pair{"mods", &client.mods_dir}, std::pair{"res_mods", &client.res_mods_dir}}) {
      auto source = part(**removed, name);
      if (!source) return std::unexpected(source.error());
      if (!*source) continue;
      if (files) {
        // The names belong to the mods folder alone; the pointers tell which of the two targets
        // this round has.
        if (target != &client.mods_dir) continue;
        if (auto r = copy_missing_files(**source, *files, *target, client.path, record); !r) return r;
        continue;
      }
      if (auto r = copy_missing_entries(**source, *target, client.path, record); !r) return r;
    }
  }
  return {};
}

}  // namespace

Status put_back_removed_mods(recovery::WorkRecord& record, const fs::path& state_dir, const GameClient& client,
                             const std::vector<std::string>& ids) {
  return put_back_into(record, state_dir, client, ids, nullptr);
}

Status put_back_removed_files(recovery::WorkRecord& record, const fs::path& state_dir, const GameClient& client,
                              const std::vector<std::string>& ids, const std::vector<std::string>& names) {
  // Returns before any snapshot is looked up, so even an unknown id gives no error here.
  if (names.empty()) return {};
  return put_back_into(record, state_dir, client, ids, &names);
}

}  // namespace velkaro
