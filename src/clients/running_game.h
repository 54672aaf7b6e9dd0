// Whether the game runs from a client folder.
#pragma once

#include <filesystem>

#include "clients/process_list.h"
#include "error/app_error.h"

namespace velkaro {

// A running program lies strictly inside the folder (by path keys); a process list that
// cannot be taken is the error.
Result<bool> is_game_running_in(const std::filesystem::path& folder, const ProcessSource& source);
Result<bool> is_game_running_in(const std::filesystem::path& folder);
// ClientRunning "the game is running from {}"; a failed process list fails it with its
// error, since it cannot tell that the game is not running.
Status ensure_game_not_running(const std::filesystem::path& folder);

}  // namespace velkaro
