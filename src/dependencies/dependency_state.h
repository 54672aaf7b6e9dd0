// Which of the other authors' libraries a selection needs, and what a client has of each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "deploy/manifest.h"
#include "error/app_error.h"

namespace velkaro {

enum class DependencyState : std::uint8_t { Missing = 0, Ours = 1, Outdated = 2, User = 3 };

// "missing", "ours", "outdated", "user".
std::string_view dependency_state_name(DependencyState state);

struct DependencyStatus {
  std::string id;
  DependencyState state = DependencyState::Missing;
  // The recorded copy's file for ours and outdated, the user's first file for user.
  std::optional<std::string> file;
};

// The catalog dependencies that a selected component requires and that are not excluded,
// in byte order; an excluded id that names no catalog dependency fails with
// UnknownComponent "unknown dependency {}".
Result<std::set<std::string>> needed_dependencies(const Catalog& catalog, const std::vector<std::string>& selected,
                                                  const std::vector<std::string>& excluded);

// The manager's intact recorded copy makes it ours (the catalog's file and digest) or
// outdated; else a file of the user named after it makes it user; else missing. A mods
// folder that cannot be walked in full, or a recorded copy that cannot be read, is the
// error, never a missing or the user's library.
Result<DependencyStatus> dependency_state(const std::filesystem::path& mods_dir, const InstallManifest* manifest,
                                          const DependencyComponent& dependency);

// Regular files up to 4 levels below the mods folder (links never followed) with the
// extension mtmod or wotmod whose stem is the packageId or starts with it and "_" (all
// lowercased), sorted by path; the walk's error when a folder cannot be listed.
Result<std::vector<std::filesystem::path>> find_user_dependency_files(const std::filesystem::path& mods_dir,
                                                                      const DependencyComponent& dependency);

// The URL parses and lies in one of REVIEWED_DOWNLOAD_LOCATIONS.
bool is_reviewed_dependency_url(std::string_view url);

}  // namespace velkaro
