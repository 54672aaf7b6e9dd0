// The catalog's records read from its JSON values, field by field in table order, with
// the path of the value that fails in the message.
#pragma once

#include <cstddef>
#include <vector>

#include "catalog/catalog.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

// The document's own members; the entries of its components list are read as the
// parser meets them (ComponentEntries), so only the list's type is checked here.
struct RawCatalog {
  Catalog catalog;
};

// The document's own members into raw.catalog; the components list is only checked to be
// a list.
Status read_raw_catalog(Json& v, RawCatalog& out);

// The split of the components list, one entry at a time: a dependency when the entry is
// an object whose "kind" is the string "dependency", a component otherwise.
Status split_catalog_entry(Json& entry, std::size_t index, std::vector<CatalogComponent>& components,
                           std::vector<DependencyComponent>& dependencies);

}  // namespace velkaro
