// What finished changes could not remove yet. A done record whose steps could not all
// be finished (an entry that cannot be removed now) is kept as "work.vrk-left"
// ("work-1.vrk-left", ...), or the same for a snapshot's, and every settling of the client
// tries it again without failing.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace velkaro::recovery {

inline constexpr std::string_view kLeftoverSuffix = ".vrk-left";
// An open record that an uninstall took over, kept for the steps it still has to undo
// ("undo.vrk-left", "undo-1.vrk-left", ...): the client's own entries set aside, put back
// by every settling once they can be, failing none.
inline constexpr std::string_view kHandedOverStem = "undo";

// The entries in the client that the leftover records of the state folder still hold.
// Reads only.
Result<std::vector<std::filesystem::path>> unfinished_entries(const std::filesystem::path& state_dir);

}  // namespace velkaro::recovery
