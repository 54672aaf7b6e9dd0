// Putting a snapshot back into its client, and the rollback of a failed installation.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "clients/game_client.h"
#include "error/app_error.h"
#include "snapshots/snapshot_list.h"

namespace velkaro {

// What a caller lends the engine for one restore.
struct SnapshotRestoreRequest {
  const std::filesystem::path& state_dir;
  const GameClient& client;
  // Decides which files are the mod pack's packages.
  const Catalog& catalog;
  // Holds the second copy of the mod pack's durable configuration documents.
  const std::filesystem::path& roaming_root;
  const std::string& id;
};

// The configuration documents kept durable, in the order they are saved again.
inline constexpr std::array<std::string_view, 5> kDurableConfigNames = {
    "credentials.json", "config.json", "components.json", "profiles.json", "state.json"};

// backups/<id> when the id is a snapshot id and the folder holds a regular snapshot.ini;
// SnapshotMissing "no snapshot {}" otherwise, before anything is looked up for a bad id.
Result<std::filesystem::path> snapshot_dir(const std::filesystem::path& state_dir, std::string_view id);

// Restores every part of the snapshot into the places the client and its state folder
// name now (never the targets the snapshot recorded), then gives the manifest the
// snapshot's mod-pack version and rebuilds it from disk. The first failure ends it; the
// parts restored before it stay. The snapshot as read before restoring.
Result<SnapshotInfo> restore_snapshot_files(const SnapshotRestoreRequest& request);

// After a failed installation or update: restores the caller's snapshot only when the
// failed step could not undo itself (RollbackFailed), logging either outcome. Always
// returns the error it was given.
AppError rollback_with_snapshot(const ClientContext& context, const std::filesystem::path& roaming_root,
                                const std::optional<std::string>& snapshot_id, AppError error);

}  // namespace velkaro
