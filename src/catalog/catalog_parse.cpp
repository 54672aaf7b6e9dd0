#include "catalog/catalog_parse.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "json/json_io.h"
#include "json/json_record.h"
#include "text/unicode_case.h"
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

// ---- Reading records ------------------------------------------------------------------
//
// Records are read from values that this reader owns, so texts are moved out of them
// rather than copied.

// Where a value sits, as a chain of steps on the stack ("components[3].title.en"); the
// text is made only when a failure is reported.
class Where {
 public:
  Where() = default;  // the document itself
  Where(const Where& parent, std::string_view key) : parent_(&parent), key_(key) {}
  Where(const Where& parent, std::size_t index) : parent_(&parent), index_(index), is_index_(true) {}

  std::string text() const {
    if (parent_ == nullptr) return {};
    std::string base = parent_->text();
    if (is_index_) return fmt::format("{}[{}]", base, index_);
    return base.empty() ? std::string(key_) : fmt::format("{}.{}", base, key_);
  }

 private:
  const Where* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

AppError read_error(const Where& where, std::string_view message) {
  std::string at = where.text();
  return AppError::json(at.empty() ? std::string(message) : fmt::format("{}: {}", at, message));
}

std::unexpected<AppError> invalid_type(const Where& where, const Json& value, std::string_view expected) {
  return std::unexpected(read_error(where, fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected)));
}

// A field of a catalog record and how its value is read.
template <class R>
struct Field {
  std::string_view key;
  FieldNeed need;
  Status (*read)(Json&, const Where&, R&);
};

template <class R, std::size_t N>
using Record = RecordTable<Field<R>, N>;

constexpr RecordWords kWords{
    .not_a_record = "invalid type: {value}, expected struct {record}",
    .too_long = "invalid length {length}, expected {record} with at most {fields} elements",
    .missing = "missing field `{key}`",
};

// Fields are read in table order in both forms.
template <class R, std::size_t N>
Status read_record(Json& value, const Where& where, const Record<R, N>& record, R& out) {
  auto fields = open_record(value, record);
  if (!fields) return std::unexpected(read_error(where, record_fault_text(fields.error(), kWords)));
  for (std::size_t i = 0; i < N; ++i) {
    Json* field = fields->get(i);
    if (field == nullptr) {
      if (!fields->missing(i)) continue;
      return std::unexpected(read_error(where, record_fault_text(fields->missing_fault(i), kWords)));
    }
    if (auto r = record.fields[i].read(*field, Where(where, record.fields[i].key), out); !r) return r;
  }
  return {};
}

Status read_text(Json& v, const Where& where, std::string& out) {
  if (!v.is_string()) return invalid_type(where, v, "a string");
  out = std::move(v.get_ref<std::string&>());
  return {};
}

Status read_optional_text(Json& v, const Where& where, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return invalid_type(where, v, "a string or null");
  out = std::move(v.get_ref<std::string&>());
  return {};
}

Status read_bool(Json& v, const Where& where, bool& out) {
  if (!v.is_boolean()) return invalid_type(where, v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_u64(Json& v, const Where& where, std::uint64_t& out) {
  // Only numbers written without sign, fraction or exponent are unsigned here.
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u64");
  out = v.get<std::uint64_t>();
  return {};
}

Status read_u32(Json& v, const Where& where, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u32");
  std::uint64_t n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) {
    return std::unexpected(read_error(where, fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  out = static_cast<std::uint32_t>(n);
  return {};
}

Status read_optional_u64(Json& v, const Where& where, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u64 or null");
  out = v.get<std::uint64_t>();
  return {};
}

template <class T>
Status read_list(Json& v, const Where& where, std::vector<T>& out, Status (*read_one)(Json&, const Where&, T&)) {
  if (!v.is_array()) return invalid_type(where, v, "a sequence");
  std::vector<T> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto r = read_one(v[i], Where(where, i), items.emplace_back()); !r) return r;
  }
  out = std::move(items);
  return {};
}

Status read_text_list(Json& v, const Where& where, std::vector<std::string>& out) {
  return read_list<std::string>(v, where, out, read_text);
}

// A string with the value's name, or an object with exactly that one member set to null.
Status read_enum_name(const Json& v, const Where& where, std::span<const std::string_view> names,
                      std::size_t& index) {
  auto lookup = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  auto unknown = [&](const std::string& name) {
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == names.size() ? " or " : ", "), names[i]);
    }
    return std::unexpected(read_error(where, fmt::format("unknown variant `{}`, expected {}", name, expected)));
  };
  if (v.is_string()) {
    const std::string& name = v.get_ref<const std::string&>();
    auto i = lookup(name);
    if (!i) return unknown(name);
    index = *i;
    return {};
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(read_error(where, "invalid value: map, expected map with a single key"));
    auto it = v.begin();
    auto i = lookup(it.key());
    if (!i) return unknown(it.key());
    if (!it.value().is_null()) return invalid_type(Where(where, it.key()), it.value(), "unit variant");
    index = *i;
    return {};
  }
  return invalid_type(where, v, "enum");
}

constexpr Field<Localized> kLocalizedFields[] = {
    {"ru", FieldNeed::Required, [](Json& x, const Where& w, Localized& o) { return read_text(x, w, o.ru); }},
    {"en", FieldNeed::Required, [](Json& x, const Where& w, Localized& o) { return read_text(x, w, o.en); }},
};
constexpr auto kLocalized = record_table("Localized", kLocalizedFields);

Status read_localized(Json& v, const Where& where, Localized& out) {
  return read_record(v, where, kLocalized, out);
}

constexpr Field<Category> kCategoryFields[] = {
    {"id", FieldNeed::Required, [](Json& x, const Where& w, Category& o) { return read_text(x, w, o.id); }},
    {"title", FieldNeed::Required, [](Json& x, const Where& w, Category& o) { return read_localized(x, w, o.title); }},
    {"description", FieldNeed::Optional,
     [](Json& x, const Where& w, Category& o) { return read_localized(x, w, o.description); }},
};
constexpr auto kCategory = record_table("Category", kCategoryFields);

Status read_category(Json& v, const Where& where, Category& out) {
  return read_record(v, where, kCategory, out);
}

constexpr Field<Preset> kPresetFields[] = {
    {"id", FieldNeed::Required, [](Json& x, const Where& w, Preset& o) { return read_text(x, w, o.id); }},
    {"title", FieldNeed::Required, [](Json& x, const Where& w, Preset& o) { return read_localized(x, w, o.title); }},
    {"description", FieldNeed::Optional,
     [](Json& x, const Where& w, Preset& o) { return read_localized(x, w, o.description); }},
    {"custom", FieldNeed::Optional, [](Json& x, const Where& w, Preset& o) { return read_bool(x, w, o.custom); }},
};
constexpr auto kPreset = record_table("Preset", kPresetFields);

Status read_preset(Json& v, const Where& where, Preset& out) {
  return read_record(v, where, kPreset, out);
}

constexpr Field<Preview> kPreviewFields[] = {
    {"image", FieldNeed::RequiredInArray, [](Json& x, const Where& w, Preview& o) { return read_optional_text(x, w, o.image); }},
    {"video", FieldNeed::RequiredInArray, [](Json& x, const Where& w, Preview& o) { return read_optional_text(x, w, o.video); }},
    {"audio", FieldNeed::Optional, [](Json& x, const Where& w, Preview& o) { return read_optional_text(x, w, o.audio); }},
};
constexpr auto kPreview = record_table("Preview", kPreviewFields);

Status read_preview(Json& v, const Where& where, Preview& out) {
  return read_record(v, where, kPreview, out);
}

Status read_perf(Json& v, const Where& where, std::optional<PerfLevel>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  static constexpr std::string_view names[] = {"low", "medium", "high"};
  std::size_t index = 0;
  if (auto r = read_enum_name(v, where, names, index); !r) return r;
  out = static_cast<PerfLevel>(index);
  return {};
}

Status read_kind(Json& v, const Where& where, DependencyKind& out) {
  static constexpr std::string_view names[] = {"dependency"};
  std::size_t index = 0;
  if (auto r = read_enum_name(v, where, names, index); !r) return r;
  out = DependencyKind::Dependency;
  return {};
}

using C = CatalogComponent;
constexpr Field<C> kComponentFields[] = {
    {"id", FieldNeed::Required, [](Json& x, const Where& w, C& o) { return read_text(x, w, o.id); }},
    {"packageId", FieldNeed::Required, [](Json& x, const Where& w, C& o) { return read_text(x, w, o.package_id); }},
    {"version", FieldNeed::Required, [](Json& x, const Where& w, C& o) { return read_text(x, w, o.version); }},
    {"file", FieldNeed::Required, [](Json& x, const Where& w, C& o) { return read_text(x, w, o.file); }},
    {"category", FieldNeed::Required, [](Json& x, const Where& w, C& o) { return read_text(x, w, o.category); }},
    {"title", FieldNeed::Required, [](Json& x, const Where& w, C& o) { return read_localized(x, w, o.title); }},
    {"description", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_localized(x, w, o.description); }},
    {"fairPlay", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_localized(x, w, o.fair_play); }},
    {"required", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_bool(x, w, o.required); }},
    {"default", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_bool(x, w, o.is_default); }},
    {"presets", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_text_list(x, w, o.presets); }},
    {"preview", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_preview(x, w, o.preview); }},
    {"dependencies", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_text_list(x, w, o.dependencies); }},
    {"catalogued", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_bool(x, w, o.catalogued); }},
    {"sha256", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_optional_text(x, w, o.sha256); }},
    {"size", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_optional_u64(x, w, o.size); }},
    {"perf", FieldNeed::Optional, [](Json& x, const Where& w, C& o) { return read_perf(x, w, o.perf); }},
};
constexpr auto kComponent = record_table("CatalogComponent", kComponentFields);

Status read_component(Json& v, const Where& where, CatalogComponent& out) {
  return read_record(v, where, kComponent, out);
}

constexpr Field<Author> kAuthorFields[] = {
    {"name", FieldNeed::Required, [](Json& x, const Where& w, Author& o) { return read_text(x, w, o.name); }},
    {"url", FieldNeed::Required, [](Json& x, const Where& w, Author& o) { return read_text(x, w, o.url); }},
};
constexpr auto kAuthor = record_table("Author", kAuthorFields);

Status read_author(Json& v, const Where& where, Author& out) {
  return read_record(v, where, kAuthor, out);
}

constexpr Field<Licence> kLicenceFields[] = {
    {"name", FieldNeed::Required, [](Json& x, const Where& w, Licence& o) { return read_text(x, w, o.name); }},
    {"url", FieldNeed::Required, [](Json& x, const Where& w, Licence& o) { return read_text(x, w, o.url); }},
    {"sha256", FieldNeed::Required, [](Json& x, const Where& w, Licence& o) { return read_text(x, w, o.sha256); }},
};
constexpr auto kLicence = record_table("Licence", kLicenceFields);

Status read_licence(Json& v, const Where& where, Licence& out) {
  return read_record(v, where, kLicence, out);
}

using D = DependencyComponent;
constexpr Field<D> kDependencyFields[] = {
    {"id", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_text(x, w, o.id); }},
    {"kind", FieldNeed::Optional, [](Json& x, const Where& w, D& o) { return read_kind(x, w, o.kind); }},
    {"packageId", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_text(x, w, o.package_id); }},
    {"version", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_text(x, w, o.version); }},
    {"file", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_text(x, w, o.file); }},
    {"title", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_localized(x, w, o.title); }},
    {"description", FieldNeed::Optional, [](Json& x, const Where& w, D& o) { return read_localized(x, w, o.description); }},
    {"author", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_author(x, w, o.author); }},
    {"licence", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_licence(x, w, o.licence); }},
    {"sourceUrl", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_text(x, w, o.source_url); }},
    {"sha256", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_text(x, w, o.sha256); }},
    {"size", FieldNeed::Required, [](Json& x, const Where& w, D& o) { return read_u64(x, w, o.size); }},
    {"requiredBy", FieldNeed::Optional, [](Json& x, const Where& w, D& o) { return read_text_list(x, w, o.required_by); }},
    {"restartRequired", FieldNeed::Optional,
     [](Json& x, const Where& w, D& o) { return read_bool(x, w, o.restart_required); }},
};
constexpr auto kDependency = record_table("DependencyComponent", kDependencyFields);

Status read_dependency(Json& v, const Where& where, DependencyComponent& out) {
  return read_record(v, where, kDependency, out);
}

constexpr Field<ConflictRule> kConflictFields[] = {
    {"id", FieldNeed::Required, [](Json& x, const Where& w, ConflictRule& o) { return read_text(x, w, o.id); }},
    {"title", FieldNeed::Required, [](Json& x, const Where& w, ConflictRule& o) { return read_localized(x, w, o.title); }},
    {"patterns", FieldNeed::Required,
     [](Json& x, const Where& w, ConflictRule& o) { return read_text_list(x, w, o.patterns); }},
    {"components", FieldNeed::Required,
     [](Json& x, const Where& w, ConflictRule& o) { return read_text_list(x, w, o.components); }},
    {"note", FieldNeed::Optional, [](Json& x, const Where& w, ConflictRule& o) { return read_localized(x, w, o.note); }},
};
constexpr auto kConflict = record_table("ConflictRule", kConflictFields);

Status read_conflict(Json& v, const Where& where, ConflictRule& out) {
  return read_record(v, where, kConflict, out);
}

// The document's own members; the entries of its components list are read as the
// parser meets them (ComponentEntries), so only the list's type is checked here.
struct RawCatalog {
  Catalog catalog;
};

using Raw = RawCatalog;
constexpr Field<Raw> kRawCatalogFields[] = {
    {"schemaVersion", FieldNeed::Required, [](Json& x, const Where& w, Raw& o) { return read_u32(x, w, o.catalog.schema_version); }},
    {"modpackVersion", FieldNeed::Required,
     [](Json& x, const Where& w, Raw& o) { return read_text(x, w, o.catalog.modpack_version); }},
    {"platform", FieldNeed::Optional, [](Json& x, const Where& w, Raw& o) { return read_text(x, w, o.catalog.platform); }},
    {"extension", FieldNeed::Optional, [](Json& x, const Where& w, Raw& o) { return read_text(x, w, o.catalog.extension); }},
    {"categories", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw& o) { return read_list<Category>(x, w, o.catalog.categories, read_category); }},
    {"presets", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw& o) { return read_list<Preset>(x, w, o.catalog.presets, read_preset); }},
    {"components", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw&) -> Status {
       if (!x.is_array()) return invalid_type(w, x, "a sequence");
       return {};
     }},
    {"dependencies", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw& o) {
       return read_list<DependencyComponent>(x, w, o.catalog.dependencies, read_dependency);
     }},
    {"ownedPatterns", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw& o) { return read_text_list(x, w, o.catalog.owned_patterns); }},
    {"ownedPaths", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw& o) { return read_text_list(x, w, o.catalog.owned_paths); }},
    {"conflicts", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw& o) { return read_list<ConflictRule>(x, w, o.catalog.conflicts, read_conflict); }},
};
constexpr auto kRawCatalog = record_table("RawCatalog", kRawCatalogFields);

Status read_raw_catalog(Json& v, RawCatalog& out) { return read_record(v, Where(), kRawCatalog, out); }

// ---- The components list, split as it is parsed ---------------------------------------

// The split of the components list, one entry at a time: a dependency when the entry is
// an object whose "kind" is the string "dependency", a component otherwise.
Status split_catalog_entry(Json& entry, std::size_t index, std::vector<CatalogComponent>& components,
                           std::vector<DependencyComponent>& dependencies) {
  const Where top;
  const Where list(top, "components");
  const Where where(list, index);
  auto kind = entry.is_object() ? entry.find("kind") : entry.end();
  if (entry.is_object() && kind != entry.end() && kind->is_string() &&
      kind->get_ref<const std::string&>() == "dependency") {
    return read_dependency(entry, where, dependencies.emplace_back());
  }
  return read_component(entry, where, components.emplace_back());
}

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

// ---- Checks after reading -------------------------------------------------------------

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
  return catalog;
}

}  // namespace velkaro
