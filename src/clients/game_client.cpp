/*
 * Reads a game folder's XML files into a GameClient and writes that as JSON. version.xml is the
 * gate: without a version that parses there is no client. The other files only refine the result,
 * and defaults stand in when they are missing. A client of the wrong edition or version is still
 * returned, with its problem set, so callers must look at that field before using it.
 */
#include "clients/game_client.h"

#include <system_error>
#include <vector>

#include "clients/xml_reading.h"

namespace velkaro {
namespace fs = std::filesystem;

// Any value but CommonTest comes out as "release", so a new branch needs its own case here; the
// other name functions below work the same way.
std::string_view branch_name(ClientBranch branch) {
  return branch == ClientBranch::CommonTest ? "common_test" : "release";
}

std::string_view source_name(ClientSource source) { return source == ClientSource::Lgc ? "lgc" : "manual"; }

std::string_view problem_name(ClientProblem problem) {
  return problem == ClientProblem::NotLesta ? "not_lesta" : "old_version";
}

std::string_view problem_debug_name(ClientProblem problem) {
  return problem == ClientProblem::NotLesta ? "NotLesta" : "OldVersion";
}

fs::path packages_dir(const fs::path& folder, const std::optional<std::string>& configured,
                      std::string_view default_name, const GameVersion& version) {
  if (configured) {
    std::vector<std::string_view> pieces;
    bool usable = true;
    std::string_view rest = *configured;
    while (true) {
      auto sep = rest.find_first_of("/\\");
      std::string_view piece = rest.substr(0, sep);
      if (!piece.empty() && piece != ".") {
        // Only a folder inside the client: no climbing out, no drive.
        if (piece == ".." || piece.find(':') != std::string_view::npos) usable = false;
        pieces.push_back(piece);
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
    if (usable) {
      fs::path out = folder;
      // Appending an absolute path would replace the client folder; the pieces hold no slash, so
      // that cannot happen.
      for (auto piece : pieces) out /= std::string(piece);
      return out;
    }
  }
  return folder / std::string(default_name) / format_game_version(version);
}

fs::path modpack_config_dir(const fs::path& client_folder) {
  return client_folder / "mods" / "configs" / "velkaro";
}

std::optional<GameClient> inspect_client(const fs::path& folder, ClientSource source) {
  auto version_doc = read_xml_file(folder / "version.xml");
  if (!version_doc) return std::nullopt;
  auto version_text = element_text(first_element(*version_doc, "version"));
  if (!version_text) return std::nullopt;
  auto version = parse_game_version(*version_text);
  if (!version) return std::nullopt;

  GameClient client;
  client.path = folder;
  client.version = *version;
  client.source = source;
  client.realm = element_text(first_element(*version_doc, "realm"));

  std::optional<std::string> resource_text;
  std::optional<std::string> package_text;
  std::optional<std::string> mask_text;
  if (auto paths_doc = read_xml_file(folder / "paths.xml")) {
    for_each_element(*paths_doc, "Path", [&](const pugi::xml_node& node) {
      auto text = element_text(node);
      // The first Path that mentions res_mods wins; returning false ends the walk there.
      if (text && text->find("res_mods") != std::string::npos) {
        resource_text = std::move(text);
        return false;
      }
      return true;
    });
    if (pugi::xml_node packages = first_element(*paths_doc, "Packages")) {
      package_text = element_text(first_child_element(packages, "Root"));
      mask_text = element_text(first_child_element(packages, "Mask"));
    }
  }

  std::optional<std::string> game_id;
  if (auto info_doc = read_xml_file(folder / "game_info.xml")) {
    game_id = element_text(first_element(*info_doc, "id"));
  }

  // The realm decides the edition when it names one; only otherwise does Tanki.exe count.
  bool lesta = false;
  // A missing realm equals neither text, so such a client is judged by Tanki.exe.
  if (client.realm == "RU" || client.realm == "RPT") {
    lesta = true;
  } else {
    std::error_code ec;
    lesta = fs::is_regular_file(folder / "Tanki.exe", ec);
  }

  // The dots are part of the match: the id must have RPT as a whole piece between two others, as
  // in "A.RPT.B".
  if (client.realm == "RPT" || (game_id && game_id->find(".RPT.") != std::string::npos)) {
    client.branch = ClientBranch::CommonTest;
  }

  if (!lesta) {
    client.problem = ClientProblem::NotLesta;
  } else if (version->major != 1 || *version < GameVersion{1, 35, 0, 0}) {
    client.problem = ClientProblem::OldVersion;
  }

  // Both folders are set even when the client has a problem. With no usable text in paths.xml they
  // end in the four-part version, such as mods/1.36.1.0.
  client.mods_dir = packages_dir(folder, package_text, "mods", *version);
  client.res_mods_dir = packages_dir(folder, resource_text, "res_mods", *version);
  // Without a Mask element the default mask of GameClient stays.
  if (mask_text) client.package_mask = *mask_text;
  return client;
}

OrderedJson serialize_game_client(const GameClient& c) {
  OrderedJson out = OrderedJson::object();
  out["path"] = c.path.native();
  out["version"] = format_game_version(c.version);
  out["branch"] = branch_name(c.branch);
  out["realm"] = c.realm ? OrderedJson(*c.realm) : OrderedJson(nullptr);
  out["modsDir"] = c.mods_dir.native();
  out["resModsDir"] = c.res_mods_dir.native();
  out["packageMask"] = c.package_mask;
  out["problem"] = c.problem ? OrderedJson(problem_name(*c.problem)) : OrderedJson(nullptr);
  out["source"] = source_name(c.source);
  out["preferred"] = c.preferred;
  return out;
}

}  // namespace velkaro
