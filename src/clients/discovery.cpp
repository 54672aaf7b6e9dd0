/*
 * Turns the launcher's records and the hand-added folders into one list of inspected clients. The
 * path record leads to the launcher's folder, whose preferences.xml names the game folders and the
 * selected game. Those folders go ahead of the manual ones, and each candidate must be new, valid
 * UTF-8 and accepted by inspect_client. Trouble with the launcher's records only shortens the
 * list, so the manual folders are still tried.
 */
#include "clients/discovery.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "clients/path_key.h"
#include "clients/xml_reading.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "platform/wine_paths.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

// A path from the launcher's records: a Windows path names a folder of the prefix.
std::optional<fs::path> record_path(const LauncherLocation& location, const std::string& text) {
  return map_windows_path(location.wine_prefix, text);
}

// The first line that is not blank, NUL characters at its ends removed.
std::optional<std::string> first_record_line(const std::string& text) {
  std::string_view rest = text;
  while (true) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (line.ends_with('\r') && newline != std::string_view::npos) line.remove_suffix(1);
    std::string trimmed = trim_white_space(line);
    if (!trimmed.empty()) {
      // White space goes first, then the NULs: the text "\r\n C:\GC\0\n" skips its blank first
      // line and gives "C:\GC". A line of nothing but NULs is not blank and gives an empty string.
      std::string_view value = trimmed;
      while (!value.empty() && value.front() == '\0') value.remove_prefix(1);
      while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
      return std::string(value);
    }
    if (newline == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(newline + 1);
  }
}

}  // namespace

LauncherLocation default_launcher_location() {
  LauncherLocation location;
  location.wine_prefix = default_wine_prefix().value_or(fs::path());
  const char* program_data = std::getenv("PROGRAMDATA");
  std::string text = program_data != nullptr ? std::string(program_data) : std::string("C:\\ProgramData");
  // Text that does not map through the prefix is used as the path unchanged.
  location.program_data = map_windows_path(location.wine_prefix, text).value_or(fs::path(text));
  return location;
}

fs::path lgc_path_file(const LauncherLocation& location) {
  return join_ignoring_case(location.program_data, "Lesta/GameCenter/data/lgc_path.dat");
}

LauncherClients read_launcher_clients(const LauncherLocation& location) {
  LauncherClients out;
  // One line naming a folder; a file over the record limit is unreadable.
  auto bytes = fsx::read_file_bytes(lgc_path_file(location), fsx::kRecordReadLimit);
  if (!bytes) return out;
  auto line = first_record_line(whatwg_decode(*bytes));
  if (!line) return out;
  auto named = record_path(location, *line);
  if (!named) return out;

  // The record names the launcher's folder or its executable.
  fs::path folder = *named;
  std::string extension = folder.extension().native();
  // For a record that names the executable, the folder is its parent. A bare "x.exe" has no parent
  // to use, so the result stays empty.
  if (iequals_ascii(extension, ".exe")) {
    if (!folder.has_parent_path() || folder.parent_path() == folder) return out;
    folder = folder.parent_path();
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;

  auto preferences = read_xml_file(join_ignoring_case(folder, "preferences.xml"));
  if (!preferences) return out;
  // Returning true after each element lets the walk go on to the next folder. Elements without
  // text or with a path that does not map are passed over.
  for_each_element(*preferences, "working_dir", [&](const pugi::xml_node& node) {
    if (auto text = element_text(node)) {
      if (auto path = record_path(location, *text)) out.folders.push_back(std::move(*path));
    }
    return true;
  });
  // The first child element with text decides, whatever its name. When its path does not map,
  // preferred stays empty and later children are not tried.
  if (pugi::xml_node selected = first_element(*preferences, "selectedGames")) {
    for (pugi::xml_node child = selected.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (auto text = element_text(child)) {
        out.preferred = record_path(location, *text);
        break;
      }
    }
  }
  return out;
}

std::vector<GameClient> discover_clients(const LauncherLocation& location, const std::vector<fs::path>& manual_clients) {
  LauncherClients launcher = read_launcher_clients(location);
  std::vector<std::pair<fs::path, ClientSource>> candidates;
  // Order matters: for a folder in both lists the launcher's entry is accepted first, so the
  // client keeps the Lgc source.
  for (auto& folder : launcher.folders) candidates.emplace_back(std::move(folder), ClientSource::Lgc);
  for (const auto& folder : manual_clients) candidates.emplace_back(folder, ClientSource::Manual);

  std::vector<GameClient> accepted;
  for (const auto& [candidate, source] : candidates) {
    bool known = false;
    // Only accepted clients count as known, and they are compared by path key, so another spelling
    // of the same key is dropped before its files are read.
    for (const auto& client : accepted) {
      if (same_path(client.path, candidate)) {
        known = true;
        break;
      }
    }
    if (known) continue;
    // A folder name that is not UTF-8 could not reach the page; that one client is left out.
    if (!is_valid_utf8(candidate.native())) {
      log_warn(log_target::kLib, fmt::format("skipping the game folder {}: its name is not UTF-8", display_path(candidate)));
      continue;
    }
    auto client = inspect_client(candidate, source);
    if (!client) continue;
    // The mark depends on the path alone, so a folder added by hand can be the preferred one too.
    client->preferred = launcher.preferred && same_path(*launcher.preferred, candidate);
    accepted.push_back(std::move(*client));
  }
  return accepted;
}

}  // namespace velkaro
