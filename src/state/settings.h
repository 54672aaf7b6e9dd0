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
// Never fails: a missing or invalid file gives the defaults. `unread`, when given, tells
// whether a file was there that could not be read at all (an I/O error, not its absence).
ManagerSettings load_settings(const std::filesystem::path& roaming_root, bool* unread = nullptr);
// A file there that load_settings would not read is kept aside first (fsx::keep_damaged),
// and so is any file there with `keep_aside`: one the start could not read, which the
// settings saved now were never made from.
Status save_settings(const std::filesystem::path& path, const ManagerSettings& settings, bool keep_aside = false);

// Equal as paths: repeated separators, a trailing separator and "." do not count.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// Drops every entry equal to the one kept just before it.
void dedup_paths(std::vector<std::filesystem::path>& paths);
void normalize_settings(ManagerSettings& settings);
bool allowed_check_interval(std::uint32_t minutes);

}  // namespace velkaro
