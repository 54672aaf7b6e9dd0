/*
 * Reads, checks and writes the manager's settings as JSON. Loading goes from bytes through strict
 * parsing to settings_from_json, falls back to the defaults as a whole when a step fails, and ends
 * in normalize_settings. Saving turns the struct back into text, moves a damaged file aside and
 * then replaces the file atomically. The field readers return their error as text, and the first
 * error rejects the whole document, so no half-read settings come out.
 */
#include "state/settings.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "durable/durable.h"
#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "fsx/root_folders.h"
#include "log/log.h"

namespace velkaro {
namespace {

// The position in this table is the index read_field switches on and also the place of the field
// in the array form, so the order here, the cases there and the count of 8 in settings_from_json
// must change together.
constexpr const char* kKeys[8] = {"autostart", "autostartAsked", "notifications", "autoMigrate",
                                  "checkIntervalMinutes", "language", "selectedClient",
                                  "manualClients"};

using FieldResult = std::expected<void, std::string>;

FieldResult read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_json_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

FieldResult read_interval(const Json& v, std::uint32_t& out) {
  // A parsed 30 arrives here; -1 falls to the signed branch and is refused there, and 30.0 is no
  // integer and is refused as a type. 4294967295 is the largest value taken.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    // Values built in code are signed even when they are not negative.
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 0xFFFFFFFFll) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  return std::unexpected(invalid_json_type(v, "u32"));
}

FieldResult read_language_name(const std::string& name, Language& out) {
  if (name == "auto") out = Language::Auto;
  else if (name == "ru") out = Language::Ru;
  else if (name == "en") out = Language::En;
  else return std::unexpected(fmt::format("unknown variant `{}`, expected one of `auto`, `ru`, `en`", name));
  return {};
}

FieldResult read_language(const Json& v, Language& out) {
  if (v.is_string()) return read_language_name(v.get<std::string>(), out);
  // The externally tagged form of a unit variant: {"en": null}.
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_json_type(v, "enum Language"));
    auto it = v.begin();
    // `out` may already be changed when the null check below fails; that does no harm, because
    // settings_from_json then discards the whole struct.
    if (auto r = read_language_name(it.key(), out); !r) return r;
    if (!it.value().is_null()) return std::unexpected(invalid_json_type(it.value(), "unit variant"));
    return {};
  }
  return std::unexpected(invalid_json_type(v, "enum Language"));
}

FieldResult read_selected(const Json& v, std::optional<std::filesystem::path>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(invalid_json_type(v, "path string"));
  out = std::filesystem::path(v.get<std::string>());
  return {};
}

FieldResult read_manual(const Json& v, std::vector<std::filesystem::path>& out) {
  if (!v.is_array()) return std::unexpected(invalid_json_type(v, "a sequence"));
  out.clear();
  for (const auto& e : v) {
    // One element that is not a string fails the whole list, and with it the document, rather than
    // being skipped.
    if (!e.is_string()) return std::unexpected(invalid_json_type(e, "path string"));
    out.emplace_back(e.get<std::string>());
  }
  return {};
}

FieldResult read_field(int index, const Json& v, ManagerSettings& s) {
  // Callers keep the index within 0 to 7; the default case stands for 7, the manual clients.
  switch (index) {
    case 0: return read_bool(v, s.autostart);
    case 1: return read_bool(v, s.autostart_asked);
    case 2: return read_bool(v, s.notifications);
    case 3: return read_bool(v, s.auto_migrate);
    case 4: return read_interval(v, s.check_interval_minutes);
    case 5: return read_language(v, s.language);
    case 6: return read_selected(v, s.selected_client);
    default: return read_manual(v, s.manual_clients);
  }
}

// The path's components with "." and empty ones left out (a leading "." stays).
std::vector<std::string> path_components(const std::filesystem::path& p) {
  // "/a//./b/" gives "/", "a", "b": repeated slashes, the inner "." and the slash at the end
  // vanish. ".." is kept as it is, so "a/../b" and "b" stay different, and the disk is never
  // consulted.
  std::vector<std::string> out;
  const std::string& s = p.native();
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // "./a" keeps its "." and so differs from "a", while in "/./a" the root is already in the list
    // and the "." is dropped.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

}  // namespace

std::string_view language_name(Language language) {
  switch (language) {
    case Language::Ru: return "ru";
    case Language::En: return "en";
    case Language::Auto: break;
  }
  return "auto";
}

// In an object, an absent key leaves the default and an unknown key is ignored. In an array,
// fields go by position, and a shorter one leaves the rest at their defaults. Values are checked
// for type only: an interval of 45 passes here and is corrected by normalize_settings.
std::expected<ManagerSettings, std::string> settings_from_json(const Json& value) {
  ManagerSettings s;
  if (value.is_object()) {
    for (int i = 0; i < 8; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) continue;
      if (auto r = read_field(i, *it, s); !r) return std::unexpected(r.error());
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > 8) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = read_field(static_cast<int>(i), value[i], s); !r) return std::unexpected(r.error());
    }
    return s;
  }
  return std::unexpected(invalid_json_type(value, "struct ManagerSettings"));
}

OrderedJson settings_to_json(const ManagerSettings& s) {
  OrderedJson out = OrderedJson::object();
  out["autostart"] = s.autostart;
  out["autostartAsked"] = s.autostart_asked;
  out["notifications"] = s.notifications;
  out["autoMigrate"] = s.auto_migrate;
  out["checkIntervalMinutes"] = s.check_interval_minutes;
  out["language"] = std::string(language_name(s.language));
  // None is written as null, which read_selected turns back into none.
  out["selectedClient"] = s.selected_client ? OrderedJson(s.selected_client->native()) : OrderedJson(nullptr);
  OrderedJson manual = OrderedJson::array();
  for (const auto& p : s.manual_clients) manual.push_back(p.native());
  out["manualClients"] = std::move(manual);
  return out;
}

std::filesystem::path settings_path(const std::filesystem::path& roaming_root) {
  return roaming_root / fsx::kManagerFolder / "settings.json";
}

bool allowed_check_interval(std::uint32_t minutes) {
  return minutes == 15 || minutes == 30 || minutes == 60 || minutes == 180 || minutes == 720;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

void dedup_paths(std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> kept;
  kept.reserve(paths.size());
  for (auto& p : paths) {
    // Compares with the last kept path only, so just neighbours are merged: "/a", "/a/", "/b",
    // "/a" becomes "/a", "/b", "/a". The first spelling of a run is the one kept.
    if (!kept.empty() && same_path_components(kept.back(), p)) continue;
    kept.push_back(std::move(p));
  }
  paths = std::move(kept);
}

void normalize_settings(ManagerSettings& s) {
  // An interval outside the allowed list is not rounded to the nearest one: 45 and 700 both become
  // 30.
  if (!allowed_check_interval(s.check_interval_minutes)) s.check_interval_minutes = 30;
  dedup_paths(s.manual_clients);
}

namespace {

// The settings a file's bytes hold; none when they are not a settings document. A
// byte-order mark or a repeated key makes the file invalid as a whole.
std::optional<ManagerSettings> settings_of(std::string_view bytes) {
  auto value = parse_json_strict(bytes);
  if (!value) return std::nullopt;
  auto read = settings_from_json(*value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

ManagerSettings load_settings(const std::filesystem::path& roaming_root, bool* unread) {
  ManagerSettings settings;
  // A file over the limit, or one that is not a regular file, reads as unreadable.
  auto bytes = fsx::read_file_bytes(settings_path(roaming_root), fsx::kRecordReadLimit);
  if (bytes) settings = settings_of(*bytes).value_or(ManagerSettings{});
  // Set only when something is there that could not be read. A missing file is an ordinary first
  // start, and a file that was read but holds no valid settings leaves this false, since
  // save_settings recognizes that case from the content.
  if (unread != nullptr) *unread = !bytes && !fsx::is_missing(bytes.error());
  normalize_settings(settings);
  return settings;
}

Status save_settings(const std::filesystem::path& path, const ManagerSettings& settings, bool keep_aside) {
  // Made before the disk is touched, so a failure to produce the text leaves the old file in its
  // place.
  auto text = dump_json(settings_to_json(settings), 2);
  if (!text) return std::unexpected(text.error());
  // A damaged file read as the defaults: what it held stays with the user.
  auto kept = fsx::keep_damaged(path, [&]() -> Result<bool> {
    // An entry that is no file (a folder, say) would fail every save after it.
    struct stat st {};
    // True means the entry must be set aside. With `keep_aside` that holds for whatever stands
    // there, even if it has become readable since; when nothing is found, the decision falls to
    // the check below.
    if (::stat(fsx::through_held(path).c_str(), &st) == 0 && (keep_aside || !S_ISREG(st.st_mode))) return true;
    return document_damaged(path, fsx::kRecordReadLimit, true,
                            [](std::string_view bytes) { return settings_of(bytes).has_value(); });
  });
  // Without a successful move aside nothing is written, as the write below would replace the only
  // copy of what the user had.
  if (!kept) return std::unexpected(kept.error());
  if (*kept) {
    log_warn(log_target::kLib, fmt::format("{} is damaged, kept aside as {}", display_path(path), display_path(**kept)));
  }
  return fsx::write_file_atomic(path, *text);
}

}  // namespace velkaro
