// Putting back what the snapshots hold as removed and the client lacks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "clients/game_client.h"
#include "error/app_error.h"
#include "recovery/work_record.h"

namespace velkaro {

// Puts back, from the snapshots named (in that order, so the newest first when they come
// newest first), every entry of another author that a snapshot holds as removed and that
// the client now lacks, file by file as copy_missing_entries does, on the change's
// record; nothing existing is written over.
Status put_back_removed_mods(recovery::WorkRecord& record, const std::filesystem::path& state_dir,
                             const GameClient& client, const std::vector<std::string>& ids);

// The same for the named files directly in the mods folder alone, looked up by name in
// each snapshot without listing a folder.
Status put_back_removed_files(recovery::WorkRecord& record, const std::filesystem::path& state_dir,
                              const GameClient& client, const std::vector<std::string>& ids,
                              const std::vector<std::string>& names);

}  // namespace velkaro
