/*
 * Reads JSON values into the catalog's structs by means of constant tables, one for each kind of
 * record, that pair a key with the function reading its value. read_record walks a table and calls
 * those functions, which come back to read_record for nested records and to read_list for lists. A
 * Where goes down with each call, so a failure can name its place, and the first failure ends the
 * read. While the document is being parsed, split_catalog_entry takes the entries of the
 * components list one by one; read_raw_catalog reads the rest afterwards. Texts are moved out, so
 * a value can be read only once.
 */
#include "catalog/catalog_records.h"

#include <array>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "json/json_record.h"

namespace velkaro {
namespace {

// ---- Reading records ------------------------------------------------------------------
//
// Records are read from values that this reader owns, so texts are moved out of them
// rather than copied.

// Where a value sits, as a chain of steps on the stack ("components[3].title.en"); the
// text is made only when a failure is reported.
class Where {
 public:
  Where() = default;  // the document itself
  // Keeps a pointer to the parent and a view of the key, so both must outlive this step. That
  // holds when a Where is made as an argument and used only during the call.
  Where(const Where& parent, std::string_view key) : parent_(&parent), key_(key) {}
  Where(const Where& parent, std::size_t index) : parent_(&parent), index_(index), is_index_(true) {}

  // Builds the path from the root down. For "components[3].title.en" the calls return "",
  // "components", "components[3]", "components[3].title" and then the whole. A key right under the
  // document gets no leading dot, because the base is empty there.
  std::string text() const {
    if (parent_ == nullptr) return {};
    std::string base = parent_->text();
    if (is_index_) return fmt::format("{}[{}]", base, index_);
    return base.empty() ? std::string(key_) : fmt::format("{}.{}", base, key_);
  }

 private:
  // Null marks the document itself and ends the recursion in text().
  const Where* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

// A fault of the document itself has an empty path, so its message stands alone without the ": "
// in front.
AppError read_error(const Where& where, std::string_view message) {
  std::string at = where.text();
  return AppError::json(at.empty() ? std::string(message) : fmt::format("{}: {}", at, message));
}

// Describes the value as it stands, so it has to be called before anything is moved out of it.
std::unexpected<AppError> invalid_type(const Where& where, const Json& value, std::string_view expected) {
  return std::unexpected(read_error(where, fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected)));
}

// A field of a catalog record and how its value is read.
template <class R>
struct Field {
  // A view of a literal in the tables, which is why a Where may hold it without a copy.
  std::string_view key;
  FieldNeed need;
  // A plain function pointer; the lambdas in the tables capture nothing, so they convert to it and
  // the tables can be constexpr.
  Status (*read)(Json&, const Where&, R&);
};

// The number of fields is part of the type, so read_record takes its loop bound from the table and
// the two cannot disagree.
template <class R, std::size_t N>
using Record = RecordTable<Field<R>, N>;

// The braces are filled in by record_fault_text, so the names inside them must stay as they are.
constexpr RecordWords kWords{
    .not_a_record = "invalid type: {value}, expected struct {record}",
    .too_long = "invalid length {length}, expected {record} with at most {fields} elements",
    .missing = "missing field `{key}`",
};

// Fields are read in table order in both forms.
template <class R, std::size_t N>
Status read_record(Json& value, const Where& where, const Record<R, N>& record, R& out) {
  // A fault in the record as a whole is reported at the record's own path, before any field is
  // read.
  auto fields = open_record(value, record);
  if (!fields) return std::unexpected(read_error(where, record_fault_text(fields.error(), kWords)));
  // Going by the table and not by the document makes the reported failure predictable: if "id" is
  // missing and "file" has the wrong type, the message is about "id", whichever comes first in the
  // text.
  for (std::size_t i = 0; i < N; ++i) {
    Json* field = fields->get(i);
    if (field == nullptr) {
      // A field that may be absent leaves its member of out as it was, so the defaults are those
      // of the struct.
      if (!fields->missing(i)) continue;
      // Reported at the record and not at the field, as in "components[3]: missing field `id`".
      return std::unexpected(read_error(where, record_fault_text(fields->missing_fault(i), kWords)));
    }
    // Fields read before a failure stay in out, so a caller must not use the record after an
    // error.
    if (auto r = record.fields[i].read(*field, Where(where, record.fields[i].key), out); !r) return r;
  }
  return {};
}

// The type test comes first because get_ref throws on a value of another type. After a successful
// read the text in v has been moved away.
Status read_text(Json& v, const Where& where, std::string& out) {
  if (!v.is_string()) return invalid_type(where, v, "a string");
  out = std::move(v.get_ref<std::string&>());
  return {};
}

// Null gives none, while "" gives a text that is present and empty.
Status read_optional_text(Json& v, const Where& where, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return invalid_type(where, v, "a string or null");
  out = std::move(v.get_ref<std::string&>());
  return {};
}

// Takes only true and false; 0, 1 and "true" are type errors.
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

// Reads in 64 bits and tests the range before narrowing: 4294967295 passes, while 4294967296 is
// reported and does not wrap to 0.
Status read_u32(Json& v, const Where& where, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u32");
  std::uint64_t n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) {
    return std::unexpected(read_error(where, fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  out = static_cast<std::uint32_t>(n);
  return {};
}

// Null gives none and 0 is kept as a size of zero, so the two stay distinct.
Status read_optional_u64(Json& v, const Where& where, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u64 or null");
  out = v.get<std::uint64_t>();
  return {};
}

// Fills a list of its own and moves it into out only when every item has been read, so a failure
// leaves out unchanged. Each item starts default-constructed, which gives its absent optional
// fields their defaults. The index joins the path, as in "ownedPatterns[2]".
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
  // The match is exact, letter case included: "Low" is not "low".
  auto lookup = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  // Joins the names with commas and puts " or " before the last: three names give "`low`, `medium`
  // or `high`", and a single name stands alone.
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
    // Having exactly one member also makes it sound to use begin() below; an empty object stops
    // here.
    if (v.size() != 1) return std::unexpected(read_error(where, "invalid value: map, expected map with a single key"));
    auto it = v.begin();
    // The name is judged before its value, so {"x": 1} is reported as an unknown variant and not
    // as a wrong type. {"high": null} gives the same index as "high".
    auto i = lookup(it.key());
    if (!i) return unknown(it.key());
    // The member's name joins the path, as in "components[0].perf.high".
    if (!it.value().is_null()) return invalid_type(Where(where, it.key()), it.value(), "unit variant");
    index = *i;
    return {};
  }
  return invalid_type(where, v, "enum");
}

// The order of entries in this and the other tables is part of the format: the array form is
// matched by position, and failures are reported in this order. A field put in the middle would
// shift the elements after it.
constexpr Field<Localized> kLocalizedFields[] = {
    {"ru", FieldNeed::Required, [](Json& x, const Where& w, Localized& o) { return read_text(x, w, o.ru); }},
    {"en", FieldNeed::Required, [](Json& x, const Where& w, Localized& o) { return read_text(x, w, o.en); }},
};
// The name given here is the one that shows up in messages, as in "expected struct Localized".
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

// A named function with the signature that read_list expects for its items; the other list records
// have one too.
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

// All three may be null, which leaves the member none.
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
  // The position is cast to PerfLevel below, so this order must follow the values of the
  // enumerators. A new level needs its place here and a case in perf_name.
  static constexpr std::string_view names[] = {"low", "medium", "high"};
  std::size_t index = 0;
  if (auto r = read_enum_name(v, where, names, index); !r) return r;
  out = static_cast<PerfLevel>(index);
  return {};
}

// With one name allowed, the lookup serves only as a check and the index is not used. The member
// may be left out in the document's own dependencies list.
Status read_kind(Json& v, const Where& where, DependencyKind& out) {
  static constexpr std::string_view names[] = {"dependency"};
  std::size_t index = 0;
  if (auto r = read_enum_name(v, where, names, index); !r) return r;
  out = DependencyKind::Dependency;
  return {};
}

using C = CatalogComponent;
// sha256 and size may be absent or null here, unlike in kDependencyFields, where both must be
// given.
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
// "size" goes through read_u64, so null is a type error here. "kind" is read again although
// split_catalog_entry has looked at it, because entries of the document's own list do not pass
// through there.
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

// Both lists must be given, but either may be empty, as read_list accepts [].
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

using Raw = RawCatalog;
// "components" has to stay the seventh entry: inside_component_entry and is_component_list in
// catalog_parse.cpp look for index 6 in the array form.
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
       // The entries have been handed to ComponentEntries during the parse, so their contents are
       // not looked at here; reading them again would add nothing to the catalog.
       if (!x.is_array()) return invalid_type(w, x, "a sequence");
       return {};
     }},
    {"dependencies", FieldNeed::Optional,
     [](Json& x, const Where& w, Raw& o) {
       // Holds only the document's own dependencies; parse_catalog appends those found among the
       // components after them.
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

}  // namespace

// The empty Where makes paths start at the top-level key, as in "categories[0].id".
Status read_raw_catalog(Json& v, RawCatalog& out) { return read_record(v, Where(), kRawCatalog, out); }

Status split_catalog_entry(Json& entry, std::size_t index, std::vector<CatalogComponent>& components,
                           std::vector<DependencyComponent>& dependencies) {
  // The entry arrives without its document, so the path is rebuilt by hand to read like that of a
  // nested value, "components[3]". Each step is a named local because the next one points to it; a
  // temporary parent would be gone before the path is used.
  const Where top;
  const Where list(top, "components");
  const Where where(list, index);
  // An entry in array form has no key to look up and so counts as a component, as does an object
  // whose "kind" is absent, not a string or spelt otherwise, such as "Dependency".
  auto kind = entry.is_object() ? entry.find("kind") : entry.end();
  if (entry.is_object() && kind != entry.end() && kind->is_string() &&
      kind->get_ref<const std::string&>() == "dependency") {
    // The record is added before it is read, so a failure leaves a partly filled one at the end of
    // the list. ComponentEntries keeps that error and takes no more entries, and parse_catalog
    // then returns it without using either list.
    return read_dependency(entry, where, dependencies.emplace_back());
  }
  return read_component(entry, where, components.emplace_back());
}

}  // namespace velkaro
