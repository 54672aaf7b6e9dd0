// Putting a snapshot back into its client.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "clients/game_client.h"
#include "recovery/work_record.h"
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
// snapshot's mod-pack version and components and rebuilds it from disk. One change on
// the work record given: the first failure ends it and takes every part back. The
// snapshot as read before restoring.
Result<SnapshotInfo> restore_snapshot_files(const SnapshotRestoreRequest& request, recovery::WorkRecord& record);

// The steps of a restore, on the record of a change that goes on with further steps of
// its own; the change's undo takes them back (the manifest too), its finish drops what
// they set aside (recovery::WorkRecord::run). Once it is finished, copy_documents writes
// the roaming copies of the restored documents.
class HeldRestore {
 public:
  struct State;
  explicit HeldRestore(std::unique_ptr<State> state);
  HeldRestore(HeldRestore&&) noexcept;
  HeldRestore& operator=(HeldRestore&&) noexcept;
  ~HeldRestore();

  // After the change's finish; a failure there is only logged, as for any save.
  void copy_documents();
  const SnapshotInfo& info() const;

 private:
  std::unique_ptr<State> state_;
};

// The restore's steps on `record`, which outlives the result; a failure is for the
// change to take back.
Result<HeldRestore> restore_snapshot_held(const SnapshotRestoreRequest& request, recovery::WorkRecord& record);

}  // namespace velkaro
