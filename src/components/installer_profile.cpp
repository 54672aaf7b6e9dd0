/*
 * Reads the chosen component names from an INI profile: the file is loaded, its list split, and
 * each item cut down to a bare name, with items that leave nothing skipped.
 */
#include "components/installer_profile.h"

#include <fmt/format.h>

#include "deploy/ini.h"

namespace velkaro {

std::optional<std::string> profile_component_name(std::string_view item) {
  while (item.starts_with('!')) item.remove_prefix(1);
  // Whichever separator comes last counts: "!a\b/c" gives "c", while "group\" is left empty and
  // gives no name.
  if (auto separator = item.find_last_of("\\/"); separator != std::string_view::npos) item.remove_prefix(separator + 1);
  if (item.empty()) return std::nullopt;
  return std::string(item);
}

Result<std::vector<std::string>> read_installer_profile(const std::filesystem::path& path) {
  auto document = load_ini(path);
  if (!document) return std::unexpected(document.error());
  if (!*document) {
    return std::unexpected(new_coded_error(ErrorCode::ProfileMissing, fmt::format("no file {}", display_path(path))));
  }
  auto value = (*document)->get("Setup", "Components");
  if (!value) return std::unexpected(new_coded_error(ErrorCode::ProfileCode, "not an installer profile"));
  std::vector<std::string> names;
  for (const auto& item : split_ini_list(*value)) {
    if (auto name = profile_component_name(item)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace velkaro
