#include "deploy/manifest.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "clients/game_version.h"
#include "deploy/folder_files.h"
#include "deploy/ini.h"
#include "fsx/fsx.h"
#include "text/decimal.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// An unsigned decimal with at most one leading "+"; anything else counts 0.
std::uint64_t parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The index that a key of [files] names: the decimal form of a number, nothing else.
std::optional<std::uint64_t> file_index(std::string_view key) { return parse_decimal(key); }

std::vector<std::string> split_pipes(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto bar = value.find('|', start);
    out.push_back(trim_white_space(value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// The text after the last "\" or "/" of an item (the whole item without one).
std::string_view item_id(std::string_view item) {
  auto pos = item.find_last_of("\\/");
  return pos == std::string_view::npos ? item : item.substr(pos + 1);
}

// The category as an item shows it. It is only a label there (the id is read back as the
// text after the item's last "\" or "/"), so what would split the item, move its id or
// stop the file being written (a separator, a ",", a line break) becomes "_", and white
// space at its ends, which the reading trims, goes.
std::string category_label(std::string_view category) {
  std::string label = trim_white_space(category);
  for (char& c : label) {
    if (c == '\\' || c == '/' || c == ',' || c == '\r' || c == '\n') c = '_';
  }
  return label;
}

}  // namespace

Result<std::optional<InstallManifest>> read_manifest(const std::filesystem::path& state_dir) {
  auto doc = load_ini(state_dir / kManifestFileName);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return std::optional<InstallManifest>{};
  const IniDocument& ini = **doc;
  InstallManifest m;
  auto text = [&](std::string_view section, std::string_view key) {
    return ini.get(section, key).value_or("");
  };
  m.client = text("install", "client");
  m.version = text("install", "version");
  m.mods = text("install", "mods");
  m.installer = text("install", "installer");
  m.modpack = text("install", "modpack");
  m.date = text("install", "date");
  m.components = split_ini_list(text("install", "components"));

  // Only the numbered keys that exist are visited, so a huge count costs nothing.
  if (const auto* files = ini.section("files")) {
    std::uint64_t count = parse_count(text("files", "count"));
    std::map<std::uint64_t, std::string_view> found;
    for (const auto& [key, value] : files->entries) {
      auto index = file_index(key);
      if (index && *index < count && !value.empty()) found.try_emplace(*index, value);
    }
    for (auto& [index, value] : found) m.files.emplace_back(value);
  }

  m.disabled = split_ini_list(text("manager", "disabled"));
  if (auto v = ini.get("manager", "version"); v && !v->empty()) m.manager_version = *v;

  if (const auto* deps = ini.section("dependencies")) {
    std::set<std::string> seen;
    for (const auto& [key, value] : deps->entries) {
      if (!seen.insert(key).second) continue;  // the first occurrence of a key counts
      auto pieces = split_pipes(value);
      ManifestDependency d;
      if (pieces[0] == "ours") {
        d.user = false;
      } else if (pieces[0] == "user") {
        d.user = true;
      } else {
        continue;
      }
      if (pieces.size() < 2 || pieces[1].empty()) continue;
      d.file = pieces[1];
      d.sha256 = pieces.size() > 2 ? pieces[2] : "";
      d.id = key;
      m.dependencies.push_back(std::move(d));
    }
  }
  return std::optional<InstallManifest>(std::move(m));
}

Status write_manifest(const std::filesystem::path& state_dir, const InstallManifest& m) {
  IniDocument ini;
  ini.set("install", "client", display_path(m.client));
  ini.set("install", "version", m.version);
  ini.set("install", "mods", display_path(m.mods));
  ini.set("install", "installer", m.installer);
  ini.set("install", "modpack", m.modpack);
  ini.set("install", "date", m.date);
  ini.set("install", "components", join(m.components));
  ini.set("files", "count", std::to_string(m.files.size()));
  // The numbered keys are new by construction: no search for an earlier one.
  for (std::size_t i = 0; i < m.files.size(); ++i) ini.add_new("files", std::to_string(i), display_path(m.files[i]));
  ini.set("manager", "version", m.manager_version.value_or(""));
  ini.set("manager", "disabled", join(m.disabled));
  for (const auto& d : m.dependencies) {
    ini.set("dependencies", d.id, (d.user ? "user|" : "ours|") + d.file + "|" + d.sha256);
  }
  return write_ini_file(state_dir / kManifestFileName, ini);
}

Result<InstallManifest> sync_manifest(const std::filesystem::path& state_dir, const GameClient& client,
                                      const Catalog& catalog) {
  return sync_manifest(state_dir, client, PackageMatcher(catalog));
}

Result<InstallManifest> sync_manifest(const std::filesystem::path& state_dir, const GameClient& client,
                                      const PackageMatcher& matcher) {
  auto m = rebuilt_manifest(state_dir, client, matcher);
  if (!m) return m;
  if (auto written = write_manifest(state_dir, *m); !written) return std::unexpected(written.error());
  return m;
}

Result<InstallManifest> rebuilt_manifest(const std::filesystem::path& state_dir, const GameClient& client,
                                         const PackageMatcher& matcher) {
  auto mods = owner_index(client.mods_dir, matcher);
  if (!mods) return std::unexpected(mods.error());
  auto parked = owner_index(state_dir / kParkedFolderName, matcher);
  if (!parked) return std::unexpected(parked.error());
  auto existing = read_manifest(state_dir);
  if (!existing) return std::unexpected(existing.error());
  return synced_manifest(std::move(*existing), client, matcher.catalog(), *mods, *parked);
}

InstallManifest synced_manifest(std::optional<InstallManifest> existing, const GameClient& client,
                                const Catalog& catalog, const OwnerIndex& mods, const OwnerIndex& parked) {
  InstallManifest m;
  if (existing) {
    m = std::move(*existing);
  } else {
    m.client = client.path;
    m.modpack = catalog.modpack_version;
    m.date = install_timestamp();
  }

  // The items listed so far, each taken after its last separator; an added item counts
  // by its own tail too, which differs from the id when the id holds a "/". They are views
  // into the items, which the room reserved first keeps in place.
  m.components.reserve(m.components.size() + mods.size() + parked.size());
  std::unordered_set<std::string_view> listed;
  listed.reserve(m.components.capacity());
  for (const auto& item : m.components) listed.emplace(item_id(item));
  std::unordered_map<std::string_view, const CatalogComponent*> by_id;
  by_id.reserve(catalog.components.size());
  for (const auto& c : catalog.components) by_id.try_emplace(c.id, &c);  // the first of an id, as find_component
  for (const OwnerIndex* index : {&mods, &parked}) {
    for (const auto& [id, package] : *index) {
      if (listed.contains(id)) continue;
      auto found = by_id.find(id);
      const CatalogComponent* component = found == by_id.end() ? nullptr : found->second;
      m.components.push_back((component ? category_label(component->category) : std::string()) + "\\" + id);
      listed.emplace(item_id(m.components.back()));
    }
  }
  m.version = format_game_version(client.version);
  m.mods = client.mods_dir;
  m.files.clear();
  m.files.reserve(mods.size());
  for (const auto& [id, package] : mods) m.files.push_back(package.path);
  m.disabled.clear();
  m.disabled.reserve(parked.size());
  for (const auto& [id, package] : parked) m.disabled.push_back(id);
  m.manager_version = std::string(kManifestManagerVersion);
  return m;
}

void drop_components_without_packages(InstallManifest& manifest, const OwnerIndex& mods, const OwnerIndex& parked) {
  std::erase_if(manifest.components, [&](const std::string& item) {
    std::string id(item_id(item));
    return !mods.contains(id) && !parked.contains(id);
  });
}

void upsert_manifest_dependency(InstallManifest& manifest, ManifestDependency entry) {
  std::erase_if(manifest.dependencies, [&](const ManifestDependency& d) { return d.id == entry.id; });
  manifest.dependencies.push_back(std::move(entry));
  std::stable_sort(manifest.dependencies.begin(), manifest.dependencies.end(),
                   [](const ManifestDependency& a, const ManifestDependency& b) { return a.id < b.id; });
}

std::string install_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

Status write_client_ini(const std::filesystem::path& state_dir, const GameClient& client) {
  IniDocument ini;
  ini.set("client", "path", display_path(client.path));
  ini.set("client", "version", format_game_version(client.version));
  ini.set("client", "mods", display_path(client.mods_dir));
  ini.set("client", "res_mods", display_path(client.res_mods_dir));
  return write_ini_file(state_dir / kClientIniFileName, ini);
}

Result<OwnerIndex> owner_index(const std::filesystem::path& folder, const Catalog& catalog) {
  return owner_index(folder, PackageMatcher(catalog));
}

namespace {

// folder / name for a name of the folder's listing, built from one text instead of a copy
// of the folder's path with its parts, to which the name is then added.
std::filesystem::path child_path(const std::filesystem::path& folder, std::string_view name) {
  std::string text;
  text.reserve(folder.native().size() + 1 + name.size());
  text = folder.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  return std::filesystem::path(std::move(text));
}

}  // namespace

Result<PackageNames> package_names(const std::filesystem::path& folder, const PackageMatcher& matcher) {
  auto files = list_folder_files(folder);
  if (!files) return std::unexpected(files.error());
  PackageNames out;
  for (auto& file : *files) {
    if (const CatalogComponent* owner = matcher.owner_of_name(file.name)) out[owner->id].push_back(std::move(file.name));
  }
  for (auto& [id, names] : out) std::sort(names.begin(), names.end());
  return out;
}

OwnerIndex owners_of(const PackageNames& names, const std::filesystem::path& folder, const PackageMatcher& matcher) {
  OwnerIndex index;
  for (const auto& [id, listed] : names) {
    auto owner = std::find_if(listed.rbegin(), listed.rend(), [](const std::string& name) { return is_valid_utf8(name); });
    // The name was matched to this id already; a package is built only for the owner.
    if (auto package = matcher.installed_package(child_path(folder, owner == listed.rend() ? listed.back() : *owner))) {
      index.emplace_hint(index.end(), id, std::move(*package));
    }
  }
  return index;
}

Result<OwnerIndex> owner_index(const std::filesystem::path& folder, const PackageMatcher& matcher) {
  auto names = package_names(folder, matcher);
  if (!names) return std::unexpected(names.error());
  return owners_of(*names, folder, matcher);
}

}  // namespace velkaro
