#include "catalog/catalog_parse.h"

#include <iterator>
#include <optional>
#include <span>

#include "catalog/catalog_checks.h"
#include "catalog/catalog_records.h"
#include "json/json_io.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

// ---- Reading the document -------------------------------------------------------------

// A repeated key fails the document except inside the entries of the top-level
// "components" list (the seventh element of the array form), where the last one wins.
bool inside_component_entry(std::span<const JsonPathStep> path) {
  if (path.size() < 2) return false;
  return path[0].is_index ? path[0].index == 6 : path[0].key == "components";
}

// The top-level "components" list itself.
bool is_component_list(std::span<const JsonPathStep> path) {
  if (path.size() != 1) return false;
  return path[0].is_index ? path[0].index == 6 : path[0].key == "components";
}

// ---- The components list, taken as it is parsed ---------------------------------------

// The entries of the top-level components list, split as the parser completes each one,
// so that the list never stands whole in memory. The first failing entry is kept and
// reported only after the rest of the document has been read, as if the list were read
// after it.
struct ComponentEntries {
  std::vector<CatalogComponent> components;
  std::vector<DependencyComponent> dependencies;
  std::optional<AppError> error;

  void take(std::size_t index, Json& entry) {
    if (error) return;
    if (auto r = split_catalog_entry(entry, index, components, dependencies); !r) error = std::move(r.error());
  }
};

Result<Json> read_document(std::string_view text, ComponentEntries& entries) {
  StrictJsonOptions options;
  options.repeats_allowed_at = inside_component_entry;
  options.elements_taken_at = is_component_list;
  options.take_element = [&entries](std::size_t index, Json& entry) { entries.take(index, entry); };
  return parse_json_strict(text, options);
}

}  // namespace

Result<Catalog> parse_catalog(std::string_view text) {
  text = skip_utf8_boms(text);
  ComponentEntries entries;
  auto document = read_document(text, entries);
  if (!document) return std::unexpected(document.error());

  RawCatalog raw;
  if (auto r = read_raw_catalog(*document, raw); !r) return std::unexpected(r.error());
  if (entries.error) return std::unexpected(std::move(*entries.error));
  Catalog catalog = std::move(raw.catalog);
  catalog.components = std::move(entries.components);
  // The dependencies among the components come after the document's own.
  catalog.dependencies.insert(catalog.dependencies.end(), std::make_move_iterator(entries.dependencies.begin()),
                              std::make_move_iterator(entries.dependencies.end()));

  if (auto checked = check_catalog(catalog); !checked) return std::unexpected(checked.error());
  return catalog;
}

}  // namespace velkaro
