/*
 * Finds the game's cache folders, measures them and empties the chosen ones. profiles_root picks
 * where the profiles live, and cache_targets looks there and in the client folder for the names in
 * the two tables below, keeping those that hold files. Each target carries the root and steps it
 * was found by, and clear_cache_targets later walks them again through folder handles instead of
 * trusting the stored path. The ids in a scan are the link between the two halves: the caller
 * passes back the ones to clear.
 */
#include "clients/game_cache.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "log/log.h"
#include "platform/wine_paths.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

// Paths relative to a profile folder, with "/" between steps. The text also serves as the target's
// name and as the end of its id, so changing an entry changes both.
constexpr std::string_view kProfileCaches[] = {
    "web_cache",        "dossier_cache",          "custom_data",
    "account_caches",   "collections_cache",      "lobby_cdn_cache",
    "offers_cache",     "external_cache",         "clan_cache",
    "game_loading_cache_mt", "profile/cef_cache/Cache", "profile/cef_cache/Code Cache",
    "profile/cef_cache/GPUCache",
};
// The same for the client folder; these ids begin with "game/".
constexpr std::string_view kGameCaches[] = {"win64/Reports", "win64/logs"};

// The parent of the folder the path names; "/a/b/", "/a/b/." and a relative path (to the
// current folder) are made "/a/b" first. A path without a parent is its own answer.
fs::path parent_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path full = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) full = path;
  full = full.lexically_normal();
  // Normalizing keeps a trailing slash: "/a/b/." becomes "/a/b/", whose file name is empty. One
  // step up only drops that slash and gives "/a/b", so that the next step reaches "/a". The root
  // "/" has no relative part and is left alone.
  if (full.has_relative_path() && !full.has_filename()) full = full.parent_path();
  fs::path parent = full.parent_path();
  return parent.empty() ? full : parent;
}

// The user's roaming folder inside a Wine prefix: $USER, else the only user but Public.
std::optional<fs::path> prefix_roaming_dir(const fs::path& prefix) {
  fs::path users = prefix / "drive_c" / "users";
  std::optional<fs::path> user;
  // $USER counts only when the prefix has a folder of that name; otherwise the folders are
  // searched.
  if (const char* name = std::getenv("USER"); name != nullptr && name[0] != '\0' && fsx::is_directory(users / name)) {
    user = users / name;
  } else {
    std::vector<fs::path> others;
    std::error_code ec;
    for (fs::directory_iterator it(users, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "Public" && fsx::is_directory(it->path())) others.push_back(it->path());
    }
    // With two or more candidates there is no telling whose profile is meant, so none is chosen
    // and profiles_root falls back to the roaming root.
    if (others.size() == 1) user = others.front();
  }
  if (!user) return std::nullopt;
  return join_ignoring_case(*user, "AppData/Roaming");
}

// The name alone is not enough: the entry must be a folder that holds a preferences.xml file.
bool is_profile_dir(const fs::path& entry) {
  if (!entry.filename().native().starts_with("MirTankov")) return false;
  if (!fsx::is_directory(entry)) return false;
  std::error_code ec;
  return fs::is_regular_file(entry / "preferences.xml", ec);
}

// The cache folder, each step from where the scan began opened as a real folder.
Result<fsx::FolderHandle> open_cache_folder(const CacheTarget& target) {
  fs::path start = target.root;
  fs::path steps = target.steps;
  // A target straight from measure_cache_target has no root. Its own last name becomes the single
  // step: "/p/c" and "/p/c/" both start at "/p" with the step "c".
  if (start.empty()) {
    fs::path path = target.path.has_filename() ? target.path : target.path.parent_path();
    start = path.parent_path();
    steps = path.filename();
  }
  auto folder = fsx::FolderHandle::open(start);
  if (!folder) return folder;
  for (const auto& step : steps) {
    // Iterating a path that ends in a slash yields an empty last element, which names no folder.
    if (step.empty()) continue;
    // Each step is opened from the handle before it, not by a full path, so folders already passed
    // are not looked up again.
    auto next = folder->open_folder(step.native());
    if (!next) return next;
    folder = std::move(next);
  }
  return folder;
}

// Empties one cache folder through its handle; false when anything in it stayed.
bool clear_folder(const CacheTarget& target, std::uint64_t& freed) {
  auto folder = open_cache_folder(target);
  if (!folder) return false;
  auto names = folder->entry_names();
  if (!names) return false;
  // One entry that cannot be removed does not end the loop; the rest are still tried and only the
  // result turns false.
  bool complete = true;
  for (const auto& name : *names) {
    auto kind = folder->entry_kind(name);
    // A link stays, and so does whatever it points to.
    if (!kind || *kind == fsx::EntryKind::Link) {
      complete = false;
      continue;
    }
    if (!folder->remove_entry(name, &freed)) complete = false;
  }
  return complete;
}

std::string_view location_name(CacheLocation location) {
  return location == CacheLocation::Game ? "game" : "app_data";
}

}  // namespace

fs::path profiles_root(const fs::path& roaming_root, const GameClient& client) {
  // The variable only has to exist; even an empty value turns the prefix lookup off.
  if (std::getenv("VELKARO_ROAMING_ROOT") == nullptr) {
    if (auto prefix = wine_prefix_of(client.path)) {
      if (auto roaming = prefix_roaming_dir(*prefix)) return *roaming;
    }
  }
  return parent_or_self(roaming_root);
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
    // Checked after each piece, so "win64/logs" needs base/win64 and then base/win64/logs to be
    // folders.
    if (!fsx::is_directory(current)) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return current;
}

std::optional<CacheTarget> measure_cache_target(std::string id, std::string name, CacheLocation location,
                                                const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  // One walk gives both the count and the size.
  fsx::TreeTally tally = fsx::tally_tree(*path);
  // A folder tree without files is not offered, even when it has subfolders.
  if (tally.files == 0) return std::nullopt;
  // The two empty values are root and steps; cache_targets fills them in afterwards.
  return CacheTarget{std::move(id), std::move(name), *path, tally.bytes, tally.files, location, {}, {}};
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
    // Directory iteration has no fixed order; sorting gives the targets the same order on every
    // scan.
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
      // The profile's folder name keeps ids apart when several profiles have the same cache:
      // "MirTankov/web_cache" is the web_cache of the profile MirTankov.
      auto target = measure_cache_target(folder_name + "/" + name, name, CacheLocation::AppData,
                                         join_existing_dirs(profile, cache));
      if (!target) continue;
      target->root = profiles_root;
      // Root and steps must together name the same folder as path, because clearing follows them
      // while the page shows path. For the profile MirTankov the steps are
      // "Lesta/MirTankov/web_cache".
      target->steps = fs::path("Lesta") / profile.filename() / name;
      scan.targets.push_back(std::move(*target));
    }
  }
  // Profile ids begin with "MirTankov", so the "game/" prefix cannot clash with them.
  for (auto cache : kGameCaches) {
    std::string name(cache);
    auto target = measure_cache_target("game/" + name, name, CacheLocation::Game, join_existing_dirs(client.path, cache));
    if (!target) continue;
    target->root = client.path;
    target->steps = name;
    scan.targets.push_back(std::move(*target));
  }
  for (const auto& t : scan.targets) scan.total_bytes += t.size_bytes;
  return scan;
}

CacheClearResult clear_cache_targets(const CacheScan& scan, const std::vector<std::string>& ids) {
  CacheClearResult result;
  // A set makes a repeated id count once. An id that the scan does not hold is ignored and appears
  // in neither result list, and the results follow the scan's order, not the caller's.
  std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  for (const auto& target : scan.targets) {
    if (!wanted.contains(target.id)) continue;
    std::uint64_t freed = 0;
    bool cleared = clear_folder(target, freed);
    // Added for failed targets too, since part of their content may be gone.
    result.freed_bytes += freed;
    (cleared ? result.cleared : result.failed).push_back(target.id);
  }
  return result;
}

// The root and steps of a target are not written out; only clearing uses them, so the scan itself
// has to be kept for that.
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
