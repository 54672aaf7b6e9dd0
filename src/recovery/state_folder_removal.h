// The client state folder's removal by an uninstall, and the leftover records that keep
// it. Private to recovery/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::recovery::detail {

// The record files of a state folder: while a change runs, done, and kept as leftovers.
bool is_record_name(std::string_view name);

// What the state folder holds but its records and client.ini, the manifest first: from
// its removal on, no read finds the mod pack installed. Every entry is tried.
Status clear_state_folder(const fsx::PinnedFolder& folder);

// The folder holds nothing but client.ini and the record: cleared by an uninstall, and
// not taken into use again since.
Result<bool> holds_only_record(const fsx::PinnedFolder& folder, std::string_view record);

// The uninstall's last step: the state folder goes with the record in it, renamed out of
// the clients folder whole. Where it cannot be renamed (the removal folder cannot be
// made, a full disk), its entries go where they are and the record last, so that a kill
// on the way leaves the record to finish it. Leftover records of earlier changes whose
// entries still stand keep the folder, emptied, for the settlings that try them again:
// false then, and the record is kept with them, to remove the folder after the last.
Result<bool> drop_state_folder(const fsx::PinnedFolder& folder, const std::filesystem::path& state_dir,
                               const std::string& record);

// A done record whose steps could not all be finished: kept under a free leftover name,
// so that the next change's commit point does not take its name.
Status keep_leftover(const fsx::PinnedFolder& folder, std::string_view file);

}  // namespace velkaro::recovery::detail
