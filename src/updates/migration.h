// Moving the installed mod pack to a client's new game version: its packages copied from
// the old mods folder into the current one, libraries carried, the records rewritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clients/client_state.h"
#include "deploy/interrupted_work.h"
#include "error/app_error.h"

namespace velkaro {

// One file a migration wrote: the copy, and where the file it replaced waits until the
// migration succeeds.
struct MigrationCopy {
  std::filesystem::path target;
  std::optional<std::filesystem::path> replaced;
};

// The caller holds the operation lock. Nothing is written while the game runs. A failed
// copy or library carry deletes the copies of this run and puts back the files they
// replaced; files that were already identical stay untouched. The copied file names.
Result<std::vector<std::string>> migrate_packages(const ClientContext& context,
                                                  const std::filesystem::path& old_mods_dir);
// An error in place of the context is handed back unchanged.
Result<std::vector<std::string>> run_migration(const Result<ClientContext>& context,
                                               const std::filesystem::path& old_mods_dir);
// Deletes each copy and puts its replaced file back, in list order; never fails (a step
// that fails is logged and the next one is tried).
void remove_copied_files(const std::vector<MigrationCopy>& copies);

}  // namespace velkaro
