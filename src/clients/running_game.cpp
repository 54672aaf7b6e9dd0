/*
 * Turns the list of running programs into a yes or no for one folder: the guard asks the
 * one-argument check, which lends the current process source to the two-argument one, where the
 * paths are compared.
 */
#include "clients/running_game.h"

#include <fmt/format.h>

#include "clients/path_key.h"

namespace velkaro {

Result<bool> is_game_running_in(const std::filesystem::path& folder, const ProcessSource& source) {
  auto programs = source.executable_paths();
  if (!programs) return std::unexpected(programs.error());
  std::string folder_key = path_key(folder);
  for (const auto& program : *programs) {
    if (path_key_inside(path_key(program), folder_key)) return true;
  }
  return false;
}

Result<bool> is_game_running_in(const std::filesystem::path& folder) {
  // The shared pointer is a temporary that lives until the whole call has returned, so the source
  // outlasts the scan even if it is replaced meanwhile.
  return is_game_running_in(folder, *process_source());
}

Status ensure_game_not_running(const std::filesystem::path& folder) {
  auto running = is_game_running_in(folder);
  if (!running) return std::unexpected(running.error());
  if (*running) {
    return std::unexpected(
        new_coded_error(ErrorCode::ClientRunning, fmt::format("the game is running from {}", display_path(folder))));
  }
  return {};
}

}  // namespace velkaro
