#include "components/installation_view.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/catalog_store.h"
#include "deploy/manifest.h"
#include "deploy/modpack_presence.h"
#include "log/log.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The id of a manifest item "<category>\<id>": the text after its last "\" or "/".
std::string_view item_id(std::string_view item) {
  auto pos = item.find_last_of("\\/");
  return pos == std::string_view::npos ? item : item.substr(pos + 1);
}

std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A package whose file name is no UTF-8 cannot be shown; that one component is left out.
bool showable(const InstalledPackage& package) {
  // The text after the last "/" is the file name, without building a path for it.
  std::string_view native = package.path.native();
  if (is_valid_utf8(native.substr(native.rfind('/') + 1))) return true;
  log_warn(log_target::kInstall,
           fmt::format("installation: skipping the package {} with a name that is not UTF-8", display_path(package.path)));
  return false;
}

Result<std::string> path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return std::unexpected(AppError::json("path contains invalid UTF-8 characters"));
  return path.native();
}

OrderedJson text_or_null(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

// Text that an INI line gives back as it was written: no white space or other control
// at either end, where reading trims, and nothing but ASCII there, so no decoding rule
// of white space comes in.
bool reads_back_alike(std::string_view text) {
  auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  return text.empty() || (plain(text.front()) && plain(text.back()) && is_valid_utf8(text) &&
                          text.find_first_of("\r\n") == std::string_view::npos);
}

// Whether the manifest read back would give the fields the view shows as they are: its
// component items (a list read back drops empty items and splits at commas), the game
// version, the mod pack version and the date.
bool shown_fields_read_back(const InstallManifest& m) {
  for (const std::string& item : m.components) {
    if (item.empty() || item.find(',') != std::string::npos || !reads_back_alike(item)) return false;
  }
  return reads_back_alike(m.version) && reads_back_alike(m.modpack) && reads_back_alike(m.date);
}

// The view from the manifest as read and the two folders' owner indexes.
Installation view_of(const ClientContext& context, const InstallManifest* manifest, const OwnerIndex& mods,
                     const OwnerIndex& parked) {
  // Views of the manifest's items and the indexes' keys, which outlive the list, once
  // each in byte order.
  std::vector<std::string_view> ids;
  ids.reserve((manifest ? manifest->components.size() : 0) + mods.size() + parked.size());
  if (manifest) {
    for (const auto& item : manifest->components) ids.push_back(item_id(item));
  }
  for (const auto& [id, package] : mods) ids.push_back(id);
  for (const auto& [id, package] : parked) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  Installation view;
  for (const std::string_view id : ids) {
    InstalledComponent entry{std::string(id), ComponentState::Missing, std::nullopt, std::nullopt};
    if (auto it = mods.find(entry.id); it != mods.end()) {
      if (!showable(it->second)) continue;
      entry = {std::move(entry.id), ComponentState::Enabled, it->second.name, it->second.version};
    } else if (auto jt = parked.find(entry.id); jt != parked.end()) {
      if (!showable(jt->second)) continue;
      entry = {std::move(entry.id), ComponentState::Disabled, jt->second.name, jt->second.version};
    }
    view.components.push_back(std::move(entry));
  }
  // Catalog order; the ids the catalog lacks after all of its own, still in byte order.
  std::unordered_map<std::string_view, std::size_t> catalog_position;
  const auto& list = context.catalog->components;
  catalog_position.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) catalog_position.try_emplace(list[i].id, i);
  auto position = [&](const std::string& id) {
    auto it = catalog_position.find(id);
    return it == catalog_position.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  // Sorted as (position, index) pairs, each component then moved once into its place.
  std::vector<std::pair<std::size_t, std::size_t>> keyed;
  keyed.reserve(view.components.size());
  for (std::size_t i = 0; i < view.components.size(); ++i) keyed.emplace_back(position(view.components[i].id), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<InstalledComponent> sorted;
  sorted.reserve(keyed.size());
  for (const auto& [key, i] : keyed) sorted.push_back(std::move(view.components[i]));
  view.components = std::move(sorted);

  view.installed = manifest != nullptr || !mods.empty();
  view.client_path = context.client.path;
  view.game_version = context.client.version;
  view.mods_dir = context.client.mods_dir;
  if (manifest) {
    const InstallManifest& m = *manifest;
    view.manifest_game_version = unless_empty(m.version);
    view.modpack_version = unless_empty(m.modpack);
    view.installed_at = unless_empty(m.date);
    if (view.manifest_game_version) {
      auto recorded = parse_game_version(*view.manifest_game_version);
      view.needs_migration = recorded && *recorded != context.client.version;
    }
  }
  return view;
}

// The view of the manifest where the mod pack counts as installed; of one that does not
// count, as without one.
Result<Installation> counted_view_of(const ClientContext& context, const InstallManifest* manifest,
                                     const OwnerIndex& mods, const OwnerIndex& parked) {
  if (manifest) {
    auto counts = manifest_counts(*manifest, context.state_dir, context.client.mods_dir, mods, parked, *context.catalog);
    if (!counts) return std::unexpected(counts.error());
    if (!*counts) manifest = nullptr;
  }
  return view_of(context, manifest, mods, parked);
}

}  // namespace

std::string_view component_state_name(ComponentState state) {
  switch (state) {
    case ComponentState::Enabled: return "enabled";
    case ComponentState::Disabled: return "disabled";
    case ComponentState::Missing: return "missing";
  }
  return "missing";
}

Result<Installation> build_installation_view(const ClientContext& context) {
  // The manifest first: when it cannot be read, no folder is listed.
  auto manifest = read_manifest(context.state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  const auto shared = shared_matcher(context.catalog);
  const PackageMatcher& matcher = *shared;
  auto mods = owner_index(context.client.mods_dir, matcher);
  if (!mods) return std::unexpected(mods.error());
  auto parked = owner_index(context.state_dir / kParkedFolderName, matcher);
  if (!parked) return std::unexpected(parked.error());
  return counted_view_of(context, *manifest ? &**manifest : nullptr, *mods, *parked);
}

Result<Installation> build_installation_view(const ClientContext& context, const OwnerIndex& mods,
                                             const OwnerIndex& parked) {
  auto manifest = read_manifest(context.state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  return counted_view_of(context, *manifest ? &**manifest : nullptr, mods, parked);
}

Result<Installation> build_installation_view(const ClientContext& context, const InstallManifest& written,
                                             const OwnerIndex& mods, const OwnerIndex& parked) {
  if (!shown_fields_read_back(written)) return build_installation_view(context, mods, parked);
  return counted_view_of(context, &written, mods, parked);
}

Result<OrderedJson> serialize_installation(const Installation& view) {
  auto client_path = path_text(view.client_path);
  if (!client_path) return std::unexpected(client_path.error());
  auto mods_dir = path_text(view.mods_dir);
  if (!mods_dir) return std::unexpected(mods_dir.error());
  OrderedJson out = OrderedJson::object();
  out["installed"] = view.installed;
  out["clientPath"] = *client_path;
  out["gameVersion"] = format_game_version(view.game_version);
  out["manifestGameVersion"] = text_or_null(view.manifest_game_version);
  out["modsDir"] = *mods_dir;
  out["modpackVersion"] = text_or_null(view.modpack_version);
  out["installedAt"] = text_or_null(view.installed_at);
  out["needsMigration"] = view.needs_migration;
  OrderedJson components = OrderedJson::array();
  // Room made first: an answer holds an object per component of the catalog.
  components.get_ref<OrderedJson::array_t&>().reserve(view.components.size());
  for (const auto& c : view.components) {
    OrderedJson item = OrderedJson::object();
    item.get_ref<OrderedJson::object_t&>().reserve(4);
    item["id"] = c.id;
    item["state"] = std::string(component_state_name(c.state));
    item["file"] = text_or_null(c.file);
    item["version"] = text_or_null(c.version);
    components.push_back(std::move(item));
  }
  out["components"] = std::move(components);
  return out;
}

}  // namespace velkaro
