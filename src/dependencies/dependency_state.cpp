/*
 * Decides which libraries a selection needs and classifies what a mods folder holds of each.
 * dependency_state asks the manifest first, through find_intact_dependency_file, and searches the
 * folder for a user's copy only when no recorded copy is intact. The folder is read afresh on each
 * call and nothing is cached, so an answer holds only for that moment.
 */
#include "dependencies/dependency_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "dependencies/dependency_files.h"
#include "deploy/tree_walk.h"
#include "net/trusted_locations.h"
#include "net/url.h"
#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// How deep below the mods folder a user's copy is looked for.
constexpr int kUserCopyDepth = 4;

// The lowercased name is <packageId>.<ext> or <packageId>_<anything>.<ext>.
bool names_user_copy(const std::string& lower_name, std::string_view lower_package_id) {
  auto extension = file_extension(lower_name);
  if (!extension || (*extension != "mtmod" && *extension != "wotmod")) return false;
  std::string_view stem(lower_name.data(), lower_name.size() - extension->size() - 1);
  if (!stem.starts_with(lower_package_id)) return false;
  // starts_with has passed, so a stem of another length is longer and the index is in range. For
  // the id "net.lib", "net.lib_2" passes and "net.library" does not.
  return stem.size() == lower_package_id.size() || stem[lower_package_id.size()] == '_';
}

}  // namespace

std::string_view dependency_state_name(DependencyState state) {
  switch (state) {
    case DependencyState::Missing: return "missing";
    case DependencyState::Ours: return "ours";
    case DependencyState::Outdated: return "outdated";
    case DependencyState::User: return "user";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "missing";
}

Result<std::set<std::string>> needed_dependencies(const Catalog& catalog, const std::vector<std::string>& selected,
                                                  const std::vector<std::string>& excluded) {
  // Exclusions are checked before anything is chosen, so a mistyped id fails the call instead of
  // silently leaving its library in.
  for (const auto& id : excluded) {
    bool known = std::any_of(catalog.dependencies.begin(), catalog.dependencies.end(),
                             [&](const DependencyComponent& d) { return d.id == id; });
    if (!known) return std::unexpected(new_coded_error(ErrorCode::UnknownComponent, fmt::format("unknown dependency {}", id)));
  }
  const std::set<std::string> chosen(selected.begin(), selected.end());
  const std::set<std::string> left_out(excluded.begin(), excluded.end());
  std::set<std::string> needed;
  for (const auto& dependency : catalog.dependencies) {
    // An exclusion wins over a requirement: the library is left out even when a selected component
    // needs it.
    if (left_out.contains(dependency.id)) continue;
    bool required = std::any_of(dependency.required_by.begin(), dependency.required_by.end(),
                                [&](const std::string& id) { return chosen.contains(id); });
    if (required) needed.insert(dependency.id);
  }
  return needed;
}

Result<DependencyStatus> dependency_state(const fs::path& mods_dir, const InstallManifest* manifest,
                                          const DependencyComponent& dependency) {
  if (manifest != nullptr) {
    auto entry = std::find_if(manifest->dependencies.begin(), manifest->dependencies.end(),
                              [&](const ManifestDependency& d) { return d.id == dependency.id; });
    if (entry != manifest->dependencies.end()) {
      auto intact = find_intact_dependency_file(mods_dir, *entry);
      if (!intact) return std::unexpected(intact.error());
      // A recorded file that is gone or changed falls through to the search below. There a changed
      // file counts as the user's if its name fits the package id, and the library as missing if
      // it does not.
      if (*intact) {
        // Both name and digest must match the catalog. The same bytes under an older file name are
        // outdated, so an update also brings the new name.
        bool current = entry->file == dependency.file && iequals_ascii(entry->sha256, dependency.sha256);
        return DependencyStatus{dependency.id, current ? DependencyState::Ours : DependencyState::Outdated, entry->file};
      }
    }
  }
  auto user_files = find_user_dependency_files(mods_dir, dependency);
  if (!user_files) return std::unexpected(user_files.error());
  if (user_files->empty()) return DependencyStatus{dependency.id, DependencyState::Missing, std::nullopt};
  return DependencyStatus{dependency.id, DependencyState::User, utf8_lossy(user_files->front().filename().native())};
}

Result<std::vector<fs::path>> find_user_dependency_files(const fs::path& mods_dir,
                                                         const DependencyComponent& dependency) {
  const std::string package_id = unicode_lower(dependency.package_id);
  auto walked = walk_tree_files(mods_dir, kUserCopyDepth);
  if (!walked) return std::unexpected(walked.error());
  std::vector<fs::path> found;
  for (auto& file : *walked) {
    if (!file.regular) continue;
    if (names_user_copy(unicode_lower(file.path.filename().native()), package_id)) found.push_back(std::move(file.path));
  }
  // The order makes the front file, which dependency_state reports for a user's copy, the same on
  // each run whatever order the walk gave.
  sort_by_components(found);
  return found;
}

bool is_reviewed_dependency_url(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && matches_trusted_prefix(*parsed, REVIEWED_DOWNLOAD_LOCATIONS);
}

}  // namespace velkaro
