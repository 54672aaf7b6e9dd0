// Which package files belong to the mod pack and to which component.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/glob.h"

namespace velkaro {

// Lowercased, the text starts with "net.durnevaro." or "velkaro." and is longer.
bool is_own_package_id(std::string_view text);
// 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);
// Logs "catalog: skipping the dependency {}" when the dependency is refused, also when its
// id cannot key a manifest entry.
bool is_valid_dependency(const DependencyComponent& dependency);
// The text without leading and trailing "*" and "?".
std::string trim_wildcards(std::string_view text);
// The text after a file name's last "."; none when there is no "." or the only one is first.
std::optional<std::string_view> file_extension(std::string_view name);

const CatalogComponent* find_component(const std::vector<CatalogComponent>& components, std::string_view id);

// All lowercased: the first component in catalog order whose file equals the name;
// otherwise, of the components whose packageId and "_" start the name and whose file has
// the name's extension, the one with the longest packageId (of one packageId, the first
// in catalog order), so that "velkaro.hud" never takes the files of "velkaro.hud_extra".
// These two scan the whole catalog per name: for more than a few names, ask a
// PackageMatcher built once from the catalog, which gives the same answers.
const CatalogComponent* component_for_file(const std::vector<CatalogComponent>& components,
                                           std::string_view name);
inline const CatalogComponent* component_for_file(const Catalog& catalog, std::string_view name) {
  return component_for_file(catalog.components, name);
}
// A pattern of ownedPatterns matches the name, or a component owns it.
bool is_owned_file(const Catalog& catalog, std::string_view name);

struct InstalledPackage {
  std::string id;
  std::filesystem::path path;
  std::string name;
  std::optional<std::string> version;
};

// The ownership rules of one catalog with its lowercased texts, its lookups and its
// compiled patterns built once, so that testing a name costs a few hash lookups instead
// of a pass over the catalog. The answers are those of the free functions above,
// including which component wins when several match. The catalog must outlive the
// matcher; the matcher never changes after construction, so threads may share it.
class PackageMatcher {
 public:
  explicit PackageMatcher(const Catalog& catalog);
  // It keeps a pointer to the catalog: never one that is about to go.
  explicit PackageMatcher(Catalog&&) = delete;

  const Catalog& catalog() const { return *catalog_; }
  const CatalogComponent* component_for_file(std::string_view name) const;
  // The component that owns a listed file name, read as UTF-8 with bad bytes replaced;
  // none for an empty name.
  const CatalogComponent* owner_of_name(std::string_view name) const;
  bool is_owned_file(std::string_view name) const;
  // The files (of one folder) that belong to a component, in the given order.
  std::vector<InstalledPackage> list_installed_packages(const std::vector<std::filesystem::path>& paths) const;
  // The same for one file: none when no component owns its name.
  std::optional<InstalledPackage> installed_package(std::filesystem::path path) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  // A component that claims the names starting with its packageId and "_" that have
  // the extension of its file; the claims of one packageId are chained in catalog order.
  // claims_[i] belongs to component i.
  struct PrefixClaim {
    std::optional<std::string> extension;
    std::size_t next;
  };
  struct ClaimChain {
    std::size_t head;
    std::size_t tail;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t longest_prefix_claim(std::string_view lower_name) const;

  const Catalog* catalog_;
  std::vector<GlobPattern> patterns_;
  std::vector<PrefixClaim> claims_;
  // Lowercased packageId to its chain of claims.
  TextMap<ClaimChain> by_package_;
  // Lengths of the lowercased packageIds: a "_" elsewhere ends none of them.
  std::vector<bool> package_lengths_;
  // Lowercased file to its first component, only for files that the prefix rule gives
  // to another component or to none: most files start with their own packageId and "_"
  // and need no lookup of their own.
  TextMap<std::size_t> by_file_;
};

// The files (of one folder) that belong to a component, in the given order.
std::vector<InstalledPackage> list_installed_packages(const std::vector<std::filesystem::path>& paths,
                                                      const Catalog& catalog);

}  // namespace velkaro
