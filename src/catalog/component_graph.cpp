/*
 * Walks the dependency ids that components list, in both directions: a work list gathers what some
 * ids need, and repeated passes over the catalog gather what needs an id. The component pointers
 * handed out point into the caller's vector, so they last only as long as its elements stay in
 * place.
 */
#include "catalog/component_graph.h"

#include <algorithm>

#include <fmt/format.h>

#include "catalog/ownership.h"

namespace velkaro {

ComponentIndex::ComponentIndex(const std::vector<CatalogComponent>& components) {
  by_id_.reserve(components.size());
  // try_emplace keeps the first component of a repeated id, as find_component does. The key is a
  // view of c.id, so the index must not outlive the vector.
  for (const auto& c : components) by_id_.try_emplace(c.id, &c);
}

const CatalogComponent* ComponentIndex::find(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

Result<const CatalogComponent*> require_component(const std::vector<CatalogComponent>& components, std::string_view id) {
  const CatalogComponent* component = find_component(components, id);
  if (component == nullptr) {
    return std::unexpected(new_coded_error(ErrorCode::UnknownComponent, fmt::format("unknown component {}", id)));
  }
  return component;
}

std::set<std::string> dependency_closure(const std::vector<CatalogComponent>& components, std::string_view id) {
  return dependency_closure(components, std::vector<std::string>{std::string(id)});
}

std::set<std::string> dependency_closure(const std::vector<CatalogComponent>& components,
                                         const std::vector<std::string>& ids) {
  const ComponentIndex index(components);
  std::set<std::string> closure;
  std::vector<std::string> work = ids;
  while (!work.empty()) {
    std::string next = std::move(work.back());
    work.pop_back();
    const CatalogComponent* component = index.find(next);
    if (component == nullptr) continue;
    // Only a newly inserted id has its dependencies queued, so a cycle such as a, b, a ends when a
    // comes up again.
    if (closure.insert(std::move(next)).second) {
      work.insert(work.end(), component->dependencies.begin(), component->dependencies.end());
    }
  }
  return closure;
}

std::set<std::string> dependents(const std::vector<CatalogComponent>& components, std::string_view id) {
  std::set<std::string> set{std::string(id)};
  // One pass can miss a component listed before the one it needs. With a needing b, b needing c
  // and the order a, b, c, the dependents of c gain b in the first pass and a in the second; the
  // third adds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& c : components) {
      if (set.contains(c.id)) continue;
      bool depends = std::any_of(c.dependencies.begin(), c.dependencies.end(),
                                 [&](const std::string& d) { return set.contains(d); });
      // The insert stands left of the "||" so that it still runs once grew is true.
      if (depends) grew = set.insert(c.id).second || grew;
    }
  }
  return set;
}

}  // namespace velkaro
