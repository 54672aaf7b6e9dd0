// Moving the installed mod pack to a client's new game version: its packages copied from
// the old mods folder into the current one, libraries carried, the records rewritten.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "state/client_change.h"

namespace velkaro {

// Within a change of the client (state/client_change.h): its locks held, the game
// checked and what a killed change left settled. One change on its work record: every
// copy staged and checked, the files it replaces set aside, the manifest and client.ini rewritten; a failure takes all of it back, and
// files that were already identical stay untouched. The copied file names.
Result<std::vector<std::string>> migrate_packages(ClientChange& change, const std::filesystem::path& old_mods_dir);

}  // namespace velkaro
