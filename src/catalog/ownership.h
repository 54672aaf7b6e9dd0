// Which package files belong to the mod pack and to which component.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace velkaro {

// Lowercased, the text starts with "net.durnevaro." or "velkaro." and is longer.
bool is_own_package_id(std::string_view text);
// 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);
// Logs "catalog: skipping the dependency {}" when the dependency is refused.
bool is_valid_dependency(const DependencyComponent& dependency);
// The text without leading and trailing "*" and "?".
std::string trim_wildcards(std::string_view text);
// The text after a file name's last "."; none when there is no "." or the only one is first.
std::optional<std::string_view> file_extension(std::string_view name);

const CatalogComponent* find_component(const std::vector<CatalogComponent>& components, std::string_view id);
const CatalogComponent* component_for_file(const std::vector<CatalogComponent>& components,
                                           std::string_view name);
inline const CatalogComponent* component_for_file(const Catalog& catalog, std::string_view name) {
  return component_for_file(catalog.components, name);
}
bool is_owned_file(const Catalog& catalog, std::string_view name);

struct InstalledPackage {
  std::string id;
  std::filesystem::path path;
  std::string name;
  std::optional<std::string> version;
};

// The files (of one folder) that belong to a component, in the given order.
std::vector<InstalledPackage> list_installed_packages(const std::vector<std::filesystem::path>& paths,
                                                      const Catalog& catalog);

}  // namespace velkaro
