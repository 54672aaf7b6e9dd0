// Putting the mod pack's missing or replaced packages back from the client's snapshots.
#pragma once

#include <filesystem>
#include <optional>

#include "conflicts/conflict_report.h"
#include "error/app_error.h"

namespace velkaro {

struct Manager;

// Under the operation lock: every missing or replaced component of the report that a
// snapshot holds a copy of (find_restorable_copy) is copied back into the mods folder
// under the copy's name; a replaced file of another name is removed. Then the manifest is rebuilt and the
// report made again. NothingToRestore "no snapshot has the missing packages" when no
// item could be restored.
Result<ConflictReport> restore_missing(Manager& manager, const std::optional<std::filesystem::path>& client_path);

}  // namespace velkaro
