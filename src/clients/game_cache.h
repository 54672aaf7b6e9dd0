// The game's cache folders: which there are, how big, and emptying them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/game_client.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

enum class CacheLocation : std::uint8_t { AppData = 0, Game = 1 };

struct CacheTarget {
  std::string id;
  std::string name;
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::uint64_t files = 0;
  CacheLocation location = CacheLocation::AppData;
  // Where clearing starts: the folder the scan began at (the profiles root or the client
  // folder) and the real folders from there to `path`. Without them clearing starts at
  // the parent of `path`.
  std::filesystem::path root;
  std::filesystem::path steps;
};

struct CacheScan {
  std::vector<CacheTarget> targets;
  std::uint64_t total_bytes = 0;
};

struct CacheClearResult {
  std::uint64_t freed_bytes = 0;
  std::vector<std::string> cleared;
  std::vector<std::string> failed;
};

// The folder that holds "Lesta": the parent of the roaming root when VELKARO_ROAMING_ROOT
// is set; else the roaming application data of the user inside the client's Wine prefix;
// else the parent of the roaming root. The roaming root is made absolute and normal
// first, so "/a/b/", "/a/b/." and "/a/b" have the same parent.
std::filesystem::path profiles_root(const std::filesystem::path& roaming_root, const GameClient& client);

// The profile folders "MirTankov*" among the entries of a "Lesta" folder, in listing order.
std::vector<std::filesystem::path> find_profile_dirs(const std::vector<std::filesystem::path>& entries);
// base / name pieces, present only when every step is a real directory.
std::optional<std::filesystem::path> join_existing_dirs(const std::filesystem::path& base, std::string_view name);
// Present when the folder holds at least one file.
std::optional<CacheTarget> measure_cache_target(std::string id, std::string name, CacheLocation location,
                                                const std::optional<std::filesystem::path>& path);
CacheScan cache_targets(const std::filesystem::path& profiles_root, const GameClient& client);

// Empties the named targets (the folders themselves stay). Each is opened step by step
// as a real folder and emptied through folder handles, so a folder swapped for a link
// after the scan leads nowhere else; freedBytes counts what was really removed.
CacheClearResult clear_cache_targets(const CacheScan& scan, const std::vector<std::string>& ids);

OrderedJson serialize_cache_scan(const CacheScan& scan);
OrderedJson serialize_cache_clear_result(const CacheClearResult& result);

}  // namespace velkaro
