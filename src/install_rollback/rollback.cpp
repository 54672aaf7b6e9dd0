/*
 * Falls back on a client's snapshot when a failed change could not undo itself; the outcome of
 * that restore reaches the log only, so a caller sees the same error whether or not the files came
 * back.
 */
#include "install_rollback/rollback.h"

#include <fmt/format.h>

#include "log/log.h"
#include "snapshots/snapshot_restore.h"

namespace velkaro {
namespace fs = std::filesystem;

AppError rollback_with_snapshot(const ClientContext& context, const fs::path& roaming_root,
                                const std::optional<std::string>& snapshot_id, AppError error,
                                recovery::WorkRecord& record) {
  // The id is tested before anything else because the restore dereferences it; without one there
  // is nothing to go back to.
  if (!snapshot_id || error_code(error) != ErrorCode::RollbackFailed) return error;
  auto restored =
      restore_snapshot_files({context.state_dir, context.client, *context.catalog, roaming_root, *snapshot_id}, record);
  if (restored) {
    log_warn(log_target::kInstall,
             fmt::format("the rollback failed, restored the snapshot {}: {}", *snapshot_id, error.text()));
  } else {
    log_error(log_target::kInstall, fmt::format("the rollback and the snapshot {} both failed: {}; {}", *snapshot_id,
                                                error.text(), restored.error().text()));
  }
  return error;
}

}  // namespace velkaro
