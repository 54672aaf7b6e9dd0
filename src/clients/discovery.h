// Finding the game clients: the launcher's records and the folders added by hand.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "clients/game_client.h"

namespace velkaro {

// Where the launcher's records are looked for and how their Windows paths map to Linux.
struct LauncherLocation {
  std::filesystem::path program_data;  // the ProgramData folder
  std::filesystem::path wine_prefix;   // maps the Windows paths in the records
};

// $PROGRAMDATA (a Windows path mapped through the prefix) or <prefix>/drive_c/ProgramData;
// the prefix is $WINEPREFIX, else ~/.wine.
LauncherLocation default_launcher_location();

// <ProgramData>/Lesta/GameCenter/data/lgc_path.dat
std::filesystem::path lgc_path_file(const LauncherLocation& location);

struct LauncherClients {
  std::vector<std::filesystem::path> folders;  // the "working_dir" folders, in order
  std::optional<std::filesystem::path> preferred;
};

// The clients the launcher records; empty when its records cannot be read.
LauncherClients read_launcher_clients(const LauncherLocation& location);

// The launcher's clients, then the manual folders; duplicates and non-clients dropped.
std::vector<GameClient> discover_clients(const LauncherLocation& location,
                                         const std::vector<std::filesystem::path>& manual_clients);

}  // namespace velkaro
