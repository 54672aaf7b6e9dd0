#include "catalog/catalog_checks.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "json/json_io.h"
#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

bool is_kept_owned_path(const std::string& path) {
  return !path.empty() && path.find("..") == std::string::npos && path.find(':') == std::string::npos &&
         !path.starts_with('/') && !path.starts_with('\\');
}

bool is_kept_conflict_pattern(const std::string& pattern) {
  if (trim_wildcards(pattern).empty()) return false;
  std::string_view rest = pattern;
  while (rest.starts_with('*')) rest.remove_prefix(1);
  // A rule may not name the mod pack's own packages as clashing.
  return !is_own_package_id(rest);
}

// Each component id ends a manifest item, "<category>\<id>", read back as the text after
// its last "\" or "/", in a list that is split at "," and trimmed piece by piece; the
// parked ids are such a list too. An id that no item can hold would read back as another
// component, or as several.
bool fits_manifest_item(std::string_view id) {
  return id.find_first_of(",\r\n\\/") == std::string_view::npos && trim_white_space(id) == id;
}

// The id as JSON text, so that a line break or white space in it shows in the message.
std::string id_text(std::string_view id) {
  return json_string_text(id);
}

// The package matcher lowercases packageIds, and the game under Wine takes names that
// differ only in letter case for one file: of two such packageIds, one component would
// own the other's files, which would then never show. A packageId that with "_" begins
// another is no such case: a file goes to the longest packageId that names it.
Status check_component_names(const std::vector<CatalogComponent>& components) {
  std::unordered_map<std::string, const CatalogComponent*> by_package;
  for (const auto& component : components) {
    if (!fits_manifest_item(component.id)) {
      return std::unexpected(new_coded_error(
          ErrorCode::InvalidPath,
          fmt::format("the component {} has an id that the manifest cannot hold", id_text(component.id))));
    }
    auto [earlier, fresh] = by_package.try_emplace(unicode_lower(component.package_id), &component);
    if (!fresh) {
      return std::unexpected(new_coded_error(
          ErrorCode::InvalidPath, fmt::format("the component {} has the package id of the component {}, letter case aside",
                                              id_text(component.id), id_text(earlier->second->id))));
    }
  }
  return {};
}

}  // namespace

Status check_catalog(Catalog& catalog) {
  for (const auto& component : catalog.components) {
    if (!is_own_package_id(component.package_id) || !is_own_package_id(component.file)) {
      return std::unexpected(new_coded_error(ErrorCode::InvalidPath,
                                             fmt::format("the component {} is not a Durnevaro package", component.id)));
    }
  }
  if (auto names = check_component_names(catalog.components); !names) return std::unexpected(names.error());

  std::erase_if(catalog.owned_patterns, [](const std::string& p) { return !is_own_package_id(p); });
  std::erase_if(catalog.owned_paths, [](const std::string& p) { return !is_kept_owned_path(p); });
  for (auto& rule : catalog.conflicts) {
    std::erase_if(rule.patterns, [](const std::string& p) { return !is_kept_conflict_pattern(p); });
  }
  std::erase_if(catalog.conflicts,
                [](const ConflictRule& rule) { return rule.patterns.empty() || rule.components.empty(); });
  std::erase_if(catalog.dependencies, [](const DependencyComponent& d) { return !is_valid_dependency(d); });
  catalog.previews_dir.reset();
  return {};
}

}  // namespace velkaro
