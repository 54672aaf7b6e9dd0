// How the catalog's components need one another: what a component needs, directly or
// through others, and what needs it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"
#include "error/app_error.h"

namespace velkaro {

// The component with that id, else UnknownComponent "unknown component {}".
Result<const CatalogComponent*> require_component(const std::vector<CatalogComponent>& components, std::string_view id);

// The component and every component it needs, directly or through others; ids that are
// no catalog component never enter it.
std::set<std::string> dependency_closure(const std::vector<CatalogComponent>& components, std::string_view id);
// The same for several components at once.
std::set<std::string> dependency_closure(const std::vector<CatalogComponent>& components,
                                         const std::vector<std::string>& ids);

// The components that depend on the id, directly or through others, with the id.
std::set<std::string> dependents(const std::vector<CatalogComponent>& components, std::string_view id);

// find_component for many ids of one catalog: the first component of each id.
class ComponentIndex {
 public:
  explicit ComponentIndex(const std::vector<CatalogComponent>& components);
  const CatalogComponent* find(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, const CatalogComponent*> by_id_;
};

}  // namespace velkaro
