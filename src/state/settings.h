// The user's settings: the record, settings.json and its reading rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

enum class Language : std::uint8_t { Auto, Ru, En };

std::string_view language_name(Language language);

struct ManagerSettings {
  bool autostart = true;
  bool autostart_asked = false;
  bool notifications = true;
  bool auto_migrate = true;
  std::uint32_t check_interval_minutes = 30;
  Language language = Language::Auto;
  std::optional<std::filesystem::path> selected_client;
  std::vector<std::filesystem::path> manual_clients;

  bool operator==(const ManagerSettings&) const = default;
};

// Reads either accepted form (object or array); the error text is the reader's message.
std::expected<ManagerSettings, std::string> settings_from_json(const Json& value);
// The eight keys in their fixed order; paths are their stored text.
OrderedJson settings_to_json(const ManagerSettings& settings);

std::filesystem::path settings_path(const std::filesystem::path& roaming_root);
// Never fails: a missing or invalid file gives the defaults.
ManagerSettings load_settings(const std::filesystem::path& roaming_root);
// A file there that load_settings would not read is kept aside first (fsx::keep_damaged).
Status save_settings(const std::filesystem::path& path, const ManagerSettings& settings);

// Equal as paths: repeated separators, a trailing separator and "." do not count.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// Drops every entry equal to the one kept just before it.
void dedup_paths(std::vector<std::filesystem::path>& paths);
void normalize_settings(ManagerSettings& settings);
bool allowed_check_interval(std::uint32_t minutes);

}  // namespace velkaro
