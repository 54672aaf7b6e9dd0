#include "clients/game_cache.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "log/log.h"
#include "platform/wine_paths.h"
#include "state/manager.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProfileCaches[] = {
    "web_cache",        "dossier_cache",          "custom_data",
    "account_caches",   "collections_cache",      "lobby_cdn_cache",
    "offers_cache",     "external_cache",         "clan_cache",
    "game_loading_cache_mt", "profile/cef_cache/Cache", "profile/cef_cache/Code Cache",
    "profile/cef_cache/GPUCache",
};
constexpr std::string_view kGameCaches[] = {"win64/Reports", "win64/logs"};

fs::path parent_or_self(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? path : parent;
}

// The user's roaming folder inside a Wine prefix: $USER, else the only user but Public.
std::optional<fs::path> prefix_roaming_dir(const fs::path& prefix) {
  fs::path users = prefix / "drive_c" / "users";
  std::optional<fs::path> user;
  if (const char* name = std::getenv("USER"); name != nullptr && name[0] != '\0' && fsx::is_directory(users / name)) {
    user = users / name;
  } else {
    std::vector<fs::path> others;
    std::error_code ec;
    for (fs::directory_iterator it(users, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "Public" && fsx::is_directory(it->path())) others.push_back(it->path());
    }
    if (others.size() == 1) user = others.front();
  }
  if (!user) return std::nullopt;
  return join_ignoring_case(*user, "AppData/Roaming");
}

// Entries below the folder that are neither folders nor links; links are not followed
// and unreadable entries are passed over.
std::uint64_t count_files(const fs::path& root) {
  std::uint64_t files = 0;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else if (!fs::is_symlink(status)) {
        ++files;
      }
    }
  }
  return files;
}

bool is_profile_dir(const fs::path& entry) {
  if (!entry.filename().native().starts_with("MirTankov")) return false;
  if (!fsx::is_directory(entry)) return false;
  std::error_code ec;
  return fs::is_regular_file(entry / "preferences.xml", ec);
}

// Empties one cache folder; false when anything in it stayed.
bool clear_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::vector<fs::directory_entry> entries;
  bool complete = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      complete = false;
      break;
    }
    entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    std::error_code status_ec;
    fs::file_status status = entry.symlink_status(status_ec);
    if (status_ec) {
      complete = false;
      continue;
    }
    // A link stays, and so does whatever it points to.
    if (fs::is_symlink(status)) {
      complete = false;
      continue;
    }
    if (!fsx::remove_path(entry.path())) complete = false;
  }
  return complete;
}

std::string_view location_name(CacheLocation location) {
  return location == CacheLocation::Game ? "game" : "app_data";
}

}  // namespace

fs::path profiles_root(const Manager& manager, const GameClient& client) {
  if (std::getenv("VELKARO_ROAMING_ROOT") == nullptr) {
    if (auto prefix = wine_prefix_of(client.path)) {
      if (auto roaming = prefix_roaming_dir(*prefix)) return *roaming;
    }
  }
  return parent_or_self(manager.roaming_root);
}

std::vector<fs::path> find_profile_dirs(const std::vector<fs::path>& entries) {
  std::vector<fs::path> out;
  for (const auto& entry : entries) {
    if (is_profile_dir(entry)) out.push_back(entry);
  }
  return out;
}

std::optional<fs::path> join_existing_dirs(const fs::path& base, std::string_view name) {
  fs::path current = base;
  std::string_view rest = name;
  while (true) {
    auto slash = rest.find('/');
    current /= std::string(rest.substr(0, slash));
    if (!fsx::is_directory(current)) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return current;
}

std::optional<CacheTarget> measure_cache_target(std::string id, std::string name, CacheLocation location,
                                                const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::uint64_t files = count_files(*path);
  if (files == 0) return std::nullopt;
  return CacheTarget{std::move(id), std::move(name), *path, fsx::dir_size(*path), files, location};
}

CacheScan cache_targets(const fs::path& profiles_root, const GameClient& client) {
  CacheScan scan;
  std::vector<fs::path> profiles;
  if (auto lesta = join_existing_dirs(profiles_root, "Lesta")) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(*lesta, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    profiles = find_profile_dirs(entries);
    std::sort(profiles.begin(), profiles.end());
  }
  for (const auto& profile : profiles) {
    std::string folder_name = profile.filename().native();
    // A path that is not UTF-8 could not reach the page; that profile is left out.
    if (!is_valid_utf8(profile.native())) {
      log_warn(log_target::kLib, fmt::format("skipping the game profile {}: its name is not UTF-8", display_path(profile)));
      continue;
    }
    for (auto cache : kProfileCaches) {
      std::string name(cache);
      auto target = measure_cache_target(folder_name + "/" + name, name, CacheLocation::AppData,
                                         join_existing_dirs(profile, cache));
      if (target) scan.targets.push_back(std::move(*target));
    }
  }
  for (auto cache : kGameCaches) {
    std::string name(cache);
    auto target = measure_cache_target("game/" + name, name, CacheLocation::Game, join_existing_dirs(client.path, cache));
    if (target) scan.targets.push_back(std::move(*target));
  }
  for (const auto& t : scan.targets) scan.total_bytes += t.size_bytes;
  return scan;
}

CacheClearResult clear_cache_targets(const CacheScan& scan, const std::vector<std::string>& ids) {
  CacheClearResult result;
  std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  for (const auto& target : scan.targets) {
    if (!wanted.contains(target.id)) continue;
    bool cleared = fsx::is_directory(target.path) && clear_folder(target.path);
    std::uint64_t now = fsx::dir_size(target.path);
    if (now < target.size_bytes) result.freed_bytes += target.size_bytes - now;
    (cleared ? result.cleared : result.failed).push_back(target.id);
  }
  return result;
}

OrderedJson serialize_cache_scan(const CacheScan& scan) {
  OrderedJson targets = OrderedJson::array();
  for (const auto& t : scan.targets) {
    OrderedJson item = OrderedJson::object();
    item["id"] = t.id;
    item["name"] = t.name;
    item["location"] = location_name(t.location);
    item["path"] = t.path.native();
    item["sizeBytes"] = t.size_bytes;
    item["files"] = t.files;
    targets.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["targets"] = std::move(targets);
  out["totalBytes"] = scan.total_bytes;
  return out;
}

OrderedJson serialize_cache_clear_result(const CacheClearResult& result) {
  OrderedJson out = OrderedJson::object();
  out["freedBytes"] = result.freed_bytes;
  out["cleared"] = result.cleared;
  out["failed"] = result.failed;
  return out;
}

}  // namespace velkaro
