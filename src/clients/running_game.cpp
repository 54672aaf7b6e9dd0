#include "clients/running_game.h"

#include <fmt/format.h>

#include "clients/path_key.h"

namespace velkaro {

bool is_game_running_in(const std::filesystem::path& folder, const ProcessSource& source) {
  std::string folder_key = path_key(folder);
  for (const auto& program : source.executable_paths()) {
    if (path_key_inside(path_key(program), folder_key)) return true;
  }
  return false;
}

bool is_game_running_in(const std::filesystem::path& folder) { return is_game_running_in(folder, *process_source()); }

Status ensure_game_not_running(const std::filesystem::path& folder) {
  if (is_game_running_in(folder)) {
    return std::unexpected(
        new_coded_error(ErrorCode::ClientRunning, fmt::format("the game is running from {}", display_path(folder))));
  }
  return {};
}

}  // namespace velkaro
