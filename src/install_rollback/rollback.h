// The rollback of a failed installation or update whose own undo failed: the snapshot
// taken before it put back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "clients/client_state.h"
#include "error/app_error.h"
#include "recovery/work_record.h"

namespace velkaro {

// After a failed installation or update: restores the caller's snapshot only when the
// failed step could not undo itself (RollbackFailed), logging either outcome. The restore
// goes on the failed change's record, which settles what its undo left first. Always
// returns the error it was given.
AppError rollback_with_snapshot(const ClientContext& context, const std::filesystem::path& roaming_root,
                                const std::optional<std::string>& snapshot_id, AppError error,
                                recovery::WorkRecord& record);

}  // namespace velkaro
