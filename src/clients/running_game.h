// Whether the game runs from a client folder.
#pragma once

#include <filesystem>

#include "error/app_error.h"
#include "clients/process_list.h"

namespace velkaro {

// A running program lies strictly inside the folder (by path keys).
bool is_game_running_in(const std::filesystem::path& folder, const ProcessSource& source);
bool is_game_running_in(const std::filesystem::path& folder);
// ClientRunning "the game is running from {}".
Status ensure_game_not_running(const std::filesystem::path& folder);

}  // namespace velkaro
