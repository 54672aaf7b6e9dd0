/*
 * Supplies fallback catalog data, so a catalog from catalog_or_default has at least one owned
 * pattern.
 */
#include "catalog/catalog.h"

namespace velkaro {

const std::vector<std::string>& default_owned_patterns() {
  static const std::vector<std::string> patterns = {"net.durnevaro.*.mtmod", "net.durnevaro.*.wotmod",
                                                    "velkaro.*.mtmod", "velkaro.*.wotmod"};
  return patterns;
}

Catalog catalog_or_default(std::optional<Catalog> catalog) {
  Catalog out = catalog ? std::move(*catalog) : Catalog{};
  // A list that check_catalog stripped bare counts as empty here too.
  if (out.owned_patterns.empty()) out.owned_patterns = default_owned_patterns();
  return out;
}

}  // namespace velkaro
