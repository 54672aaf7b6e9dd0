/*
 * Finds the mods in a client that are not the mod pack's, and checks a removal request against
 * them. list_other_mods reads both mod folders and leaves out the packages the catalog owns;
 * without_own_libraries then drops the libraries the manager looks after. check_reviewed_paths
 * builds that same list afresh from disk and accepts a path only if it is on it, so a request
 * cannot name arbitrary files for removal.
 */
#include "install/other_mods.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/path_key.h"
#include "deploy/manifest.h"
#include "fsx/fsx.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  bool is_dir = false;
};

// One level, links never followed. A missing folder holds nothing; a listing that fails
// is the error, never a shorter list.
Result<std::vector<Entry>> list_entries(const fs::path& folder) {
  std::vector<Entry> out;
  auto listed = fsx::for_each_entry(folder, fsx::MissingFolder::IsEmpty, [&](int, const dirent& entry) {
    std::string_view name = entry.d_name;
    bool is_dir = entry.d_type == DT_DIR;
    // Some file systems do not report a type with the entry. lstat keeps the answer the same as
    // DT_DIR gives: a link to a folder is not a folder.
    if (entry.d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((folder / name).c_str(), &st) != 0) return 0;
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
    return 0;
  });
  if (!listed) return std::unexpected(listed.error());
  return out;
}

// Bytes outside A to Z pass unchanged, so the result does not depend on the locale, and accented
// letters in UTF-8 must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

Result<std::vector<OtherMod>> list_other_mods(const GameClient& client, const Catalog& catalog) {
  auto mods = list_entries(client.mods_dir);
  if (!mods) return std::unexpected(mods.error());
  auto res_mods = list_entries(client.res_mods_dir);
  if (!res_mods) return std::unexpected(res_mods.error());
  std::vector<OtherMod> out;
  const PackageMatcher matcher(catalog);
  for (auto& entry : *mods) {
    std::string name = utf8_lossy(entry.name);
    // The matcher and the reader see the lossy UTF-8 name; the path is built from the raw bytes so
    // that it still leads to the file.
    if (matcher.is_owned_file(name)) continue;
    out.push_back({client.mods_dir / entry.name, std::move(name), entry.is_dir, PackageLocation::Mods});
  }
  // No ownership test here: whatever lies in this folder is listed.
  for (auto& entry : *res_mods) {
    out.push_back({client.res_mods_dir / entry.name, utf8_lossy(entry.name), entry.is_dir, PackageLocation::ResMods});
  }
  std::stable_sort(out.begin(), out.end(), [](const OtherMod& a, const OtherMod& b) { return a.path.compare(b.path) < 0; });
  return out;
}

Result<std::vector<DependencyStatus>> dependency_statuses(const fs::path& mods_dir, const InstallManifest* manifest,
                                                          const Catalog& catalog) {
  std::vector<DependencyStatus> out;
  out.reserve(catalog.dependencies.size());
  for (const auto& dependency : catalog.dependencies) {
    auto status = dependency_state(mods_dir, manifest, dependency);
    if (!status) return std::unexpected(status.error());
    out.push_back(std::move(*status));
  }
  return out;
}

std::vector<OtherMod> without_own_libraries(std::vector<OtherMod> mods, const std::vector<DependencyStatus>& statuses) {
  std::erase_if(mods, [&](const OtherMod& mod) {
    return std::any_of(statuses.begin(), statuses.end(), [&](const DependencyStatus& s) {
      // Libraries in any other state stay in the list, as does one whose status names no file.
      bool own = s.state == DependencyState::Ours || s.state == DependencyState::Outdated;
      return own && s.file && equal_ignoring_ascii_case(mod.name, *s.file);
    });
  });
  return mods;
}

Result<std::vector<fs::path>> check_reviewed_paths(const fs::path& state_dir, const GameClient& client,
                                                   const Catalog& catalog, const std::vector<fs::path>& paths) {
  // With nothing to remove, neither the manifest nor the folders are read, so they cannot fail the
  // installation here.
  if (paths.empty()) return std::vector<fs::path>{};
  auto manifest = read_manifest(state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  const InstallManifest* recorded = *manifest ? &**manifest : nullptr;
  // A folder that cannot be listed fails the check with its error, not as paths unknown.
  auto others = list_other_mods(client, catalog);
  if (!others) return std::unexpected(others.error());
  auto statuses = dependency_statuses(client.mods_dir, recorded, catalog);
  if (!statuses) return std::unexpected(statuses.error());
  auto reviewed = without_own_libraries(std::move(*others), *statuses);
  std::vector<fs::path> matched;
  matched.reserve(paths.size());
  for (const auto& path : paths) {
    auto entry = std::find_if(reviewed.begin(), reviewed.end(), [&](const OtherMod& m) { return same_path(m.path, path); });
    // One unknown path refuses the whole request; the matching ones are not removed on their own.
    if (entry == reviewed.end()) {
      return std::unexpected(
          new_coded_error(ErrorCode::InvalidPath, fmt::format("{} is not in the reviewed list", display_path(path))));
    }
    // The listed path is returned in place of the caller's, since same_path may accept a different
    // spelling. A path given twice comes back twice.
    matched.push_back(entry->path);
  }
  return matched;
}

OrderedJson serialize_other_mod(const OtherMod& mod) {
  OrderedJson out;
  out["path"] = mod.path.native();
  out["name"] = mod.name;
  out["isDir"] = mod.is_dir;
  serialize_package_location(out, mod.location);
  return out;
}

}  // namespace velkaro
