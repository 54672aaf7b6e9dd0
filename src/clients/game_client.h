// A game client: what the manager reads from a client folder, and its JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/game_version.h"
#include "json/json_io.h"

namespace velkaro {

enum class ClientBranch : std::uint8_t { Release = 0, CommonTest = 1 };
enum class ClientSource : std::uint8_t { Lgc = 0, Manual = 1 };
enum class ClientProblem : std::uint8_t { NotLesta = 0, OldVersion = 1 };

// "release" / "common_test", "lgc" / "manual", "not_lesta" / "old_version".
std::string_view branch_name(ClientBranch branch);
std::string_view source_name(ClientSource source);
std::string_view problem_name(ClientProblem problem);
// "NotLesta" / "OldVersion", as messages name a problem.
std::string_view problem_debug_name(ClientProblem problem);

struct GameClient {
  // The folder exactly as its source gave it.
  std::filesystem::path path;
  std::filesystem::path mods_dir;
  std::filesystem::path res_mods_dir;
  std::string package_mask = "*.mtmod";
  std::optional<std::string> realm;
  GameVersion version;
  ClientBranch branch = ClientBranch::Release;
  ClientSource source = ClientSource::Manual;
  bool preferred = false;
  std::optional<ClientProblem> problem;
};

// Reads version.xml, paths.xml, game_info.xml and looks for Tanki.exe; none when the
// folder is not a game client (no readable version.xml with a version).
std::optional<GameClient> inspect_client(const std::filesystem::path& folder, ClientSource source);

// The package folder: the configured text when it names a folder inside the client,
// else folder / default_name / version.
std::filesystem::path packages_dir(const std::filesystem::path& folder,
                                   const std::optional<std::string>& configured,
                                   std::string_view default_name, const GameVersion& version);

// folder / "mods" / "configs" / "velkaro": the in-game mod pack's configuration folder.
std::filesystem::path modpack_config_dir(const std::filesystem::path& client_folder);

// {"path", "version", "branch", "realm", "modsDir", "resModsDir", "packageMask",
//  "problem", "source", "preferred"}; paths as their stored text.
OrderedJson serialize_game_client(const GameClient& client);

}  // namespace velkaro
