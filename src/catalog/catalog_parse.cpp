#include "catalog/catalog_parse.h"

#include <functional>
#include <span>

#include <fmt/format.h>

#include "catalog/ownership.h"

namespace velkaro {
namespace {

// ---- Reading the document -------------------------------------------------------------

// A repeated key fails the document except inside the entries of the top-level
// "components" list (the seventh element of the array form), where the last one wins.
bool inside_component_entry(std::span<const JsonPathStep> path) {
  if (path.size() < 2) return false;
  return path[0].is_index ? path[0].index == 6 : path[0].key == "components";
}

Result<Json> read_document(std::string_view text) {
  StrictJsonOptions options;
  options.repeats_allowed_at = inside_component_entry;
  return parse_json_strict(text, options);
}

// ---- Reading records ------------------------------------------------------------------

using Where = std::string;

AppError read_error(const Where& where, std::string_view message) {
  return AppError::json(where.empty() ? std::string(message) : fmt::format("{}: {}", where, message));
}

std::unexpected<AppError> invalid_type(const Where& where, const Json& value, std::string_view expected) {
  return std::unexpected(read_error(where, fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected)));
}

Where member_of(const Where& where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

Where element_of(const Where& where, std::size_t index) { return fmt::format("{}[{}]", where, index); }

struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const Json&, const Where&)> read;
};

// Object form (keys matched exactly, others skipped) or array form (values in field
// order, possibly stopping early).
Status read_record(const Json& value, const Where& where, std::string_view record, std::span<const Field> fields) {
  if (value.is_object()) {
    for (const Field& field : fields) {
      auto it = value.find(std::string(field.key));
      if (it == value.end()) {
        if (field.required) return std::unexpected(read_error(where, fmt::format("missing field `{}`", field.key)));
        continue;
      }
      if (auto r = field.read(*it, member_of(where, field.key)); !r) return r;
    }
    return {};
  }
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return std::unexpected(read_error(
          where, fmt::format("invalid length {}, expected {} with at most {} elements", value.size(), record, fields.size())));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].required) {
          return std::unexpected(read_error(where, fmt::format("missing field `{}`", fields[i].key)));
        }
        continue;
      }
      if (auto r = fields[i].read(value[i], member_of(where, fields[i].key)); !r) return r;
    }
    return {};
  }
  return invalid_type(where, value, fmt::format("struct {}", record));
}

Status read_text(const Json& v, const Where& where, std::string& out) {
  if (!v.is_string()) return invalid_type(where, v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_optional_text(const Json& v, const Where& where, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return invalid_type(where, v, "a string or null");
  out = v.get<std::string>();
  return {};
}

Status read_bool(const Json& v, const Where& where, bool& out) {
  if (!v.is_boolean()) return invalid_type(where, v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_u64(const Json& v, const Where& where, std::uint64_t& out) {
  // Only numbers written without sign, fraction or exponent are unsigned here.
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u64");
  out = v.get<std::uint64_t>();
  return {};
}

Status read_u32(const Json& v, const Where& where, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u32");
  std::uint64_t n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) {
    return std::unexpected(read_error(where, fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  out = static_cast<std::uint32_t>(n);
  return {};
}

Status read_optional_u64(const Json& v, const Where& where, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::uint64_t n = 0;
  if (!v.is_number_unsigned()) return invalid_type(where, v, "u64 or null");
  if (auto r = read_u64(v, where, n); !r) return r;
  out = n;
  return {};
}

template <class T>
Status read_list(const Json& v, const Where& where, std::vector<T>& out,
                 const std::function<Status(const Json&, const Where&, T&)>& read_one) {
  if (!v.is_array()) return invalid_type(where, v, "a sequence");
  std::vector<T> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto r = read_one(v[i], element_of(where, i), item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Status read_text_list(const Json& v, const Where& where, std::vector<std::string>& out) {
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
    auto i = lookup(v.get<std::string>());
    if (!i) return unknown(v.get<std::string>());
    index = *i;
    return {};
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(read_error(where, "invalid value: map, expected map with a single key"));
    auto it = v.begin();
    auto i = lookup(it.key());
    if (!i) return unknown(it.key());
    if (!it.value().is_null()) return invalid_type(member_of(where, it.key()), it.value(), "unit variant");
    index = *i;
    return {};
  }
  return invalid_type(where, v, "enum");
}

Status read_localized(const Json& v, const Where& where, Localized& out) {
  const Field fields[] = {
      {"ru", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.ru); }},
      {"en", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.en); }},
  };
  return read_record(v, where, "Localized", fields);
}

Status read_category(const Json& v, const Where& where, Category& out) {
  const Field fields[] = {
      {"id", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.id); }},
      {"title", true, [&](const Json& x, const Where& w) { return read_localized(x, w, out.title); }},
      {"description", false, [&](const Json& x, const Where& w) { return read_localized(x, w, out.description); }},
  };
  return read_record(v, where, "Category", fields);
}

Status read_preset(const Json& v, const Where& where, Preset& out) {
  const Field fields[] = {
      {"id", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.id); }},
      {"title", true, [&](const Json& x, const Where& w) { return read_localized(x, w, out.title); }},
      {"description", false, [&](const Json& x, const Where& w) { return read_localized(x, w, out.description); }},
      {"custom", false, [&](const Json& x, const Where& w) { return read_bool(x, w, out.custom); }},
  };
  return read_record(v, where, "Preset", fields);
}

Status read_preview(const Json& v, const Where& where, Preview& out) {
  // In array form the first two values must be there; in object form none is needed.
  bool array_form = v.is_array();
  const Field fields[] = {
      {"image", array_form, [&](const Json& x, const Where& w) { return read_optional_text(x, w, out.image); }},
      {"video", array_form, [&](const Json& x, const Where& w) { return read_optional_text(x, w, out.video); }},
      {"audio", false, [&](const Json& x, const Where& w) { return read_optional_text(x, w, out.audio); }},
  };
  return read_record(v, where, "Preview", fields);
}

Status read_perf(const Json& v, const Where& where, std::optional<PerfLevel>& out) {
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

Status read_kind(const Json& v, const Where& where, DependencyKind& out) {
  static constexpr std::string_view names[] = {"dependency"};
  std::size_t index = 0;
  if (auto r = read_enum_name(v, where, names, index); !r) return r;
  out = DependencyKind::Dependency;
  return {};
}

Status read_component(const Json& v, const Where& where, CatalogComponent& out) {
  const Field fields[] = {
      {"id", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.id); }},
      {"packageId", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.package_id); }},
      {"version", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.version); }},
      {"file", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.file); }},
      {"category", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.category); }},
      {"title", true, [&](const Json& x, const Where& w) { return read_localized(x, w, out.title); }},
      {"description", false, [&](const Json& x, const Where& w) { return read_localized(x, w, out.description); }},
      {"fairPlay", false, [&](const Json& x, const Where& w) { return read_localized(x, w, out.fair_play); }},
      {"required", false, [&](const Json& x, const Where& w) { return read_bool(x, w, out.required); }},
      {"default", false, [&](const Json& x, const Where& w) { return read_bool(x, w, out.is_default); }},
      {"presets", false, [&](const Json& x, const Where& w) { return read_text_list(x, w, out.presets); }},
      {"preview", false, [&](const Json& x, const Where& w) { return read_preview(x, w, out.preview); }},
      {"dependencies", false, [&](const Json& x, const Where& w) { return read_text_list(x, w, out.dependencies); }},
      {"catalogued", false, [&](const Json& x, const Where& w) { return read_bool(x, w, out.catalogued); }},
      {"sha256", false, [&](const Json& x, const Where& w) { return read_optional_text(x, w, out.sha256); }},
      {"size", false, [&](const Json& x, const Where& w) { return read_optional_u64(x, w, out.size); }},
      {"perf", false, [&](const Json& x, const Where& w) { return read_perf(x, w, out.perf); }},
  };
  return read_record(v, where, "CatalogComponent", fields);
}

Status read_author(const Json& v, const Where& where, Author& out) {
  const Field fields[] = {
      {"name", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.name); }},
      {"url", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.url); }},
  };
  return read_record(v, where, "Author", fields);
}

Status read_licence(const Json& v, const Where& where, Licence& out) {
  const Field fields[] = {
      {"name", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.name); }},
      {"url", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.url); }},
      {"sha256", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.sha256); }},
  };
  return read_record(v, where, "Licence", fields);
}

Status read_dependency(const Json& v, const Where& where, DependencyComponent& out) {
  const Field fields[] = {
      {"id", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.id); }},
      {"kind", false, [&](const Json& x, const Where& w) { return read_kind(x, w, out.kind); }},
      {"packageId", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.package_id); }},
      {"version", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.version); }},
      {"file", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.file); }},
      {"title", true, [&](const Json& x, const Where& w) { return read_localized(x, w, out.title); }},
      {"description", false, [&](const Json& x, const Where& w) { return read_localized(x, w, out.description); }},
      {"author", true, [&](const Json& x, const Where& w) { return read_author(x, w, out.author); }},
      {"licence", true, [&](const Json& x, const Where& w) { return read_licence(x, w, out.licence); }},
      {"sourceUrl", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.source_url); }},
      {"sha256", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.sha256); }},
      {"size", true, [&](const Json& x, const Where& w) { return read_u64(x, w, out.size); }},
      {"requiredBy", false, [&](const Json& x, const Where& w) { return read_text_list(x, w, out.required_by); }},
      {"restartRequired", false, [&](const Json& x, const Where& w) { return read_bool(x, w, out.restart_required); }},
  };
  return read_record(v, where, "DependencyComponent", fields);
}

Status read_conflict(const Json& v, const Where& where, ConflictRule& out) {
  const Field fields[] = {
      {"id", true, [&](const Json& x, const Where& w) { return read_text(x, w, out.id); }},
      {"title", true, [&](const Json& x, const Where& w) { return read_localized(x, w, out.title); }},
      {"patterns", true, [&](const Json& x, const Where& w) { return read_text_list(x, w, out.patterns); }},
      {"components", true, [&](const Json& x, const Where& w) { return read_text_list(x, w, out.components); }},
      {"note", false, [&](const Json& x, const Where& w) { return read_localized(x, w, out.note); }},
  };
  return read_record(v, where, "ConflictRule", fields);
}

struct RawCatalog {
  Catalog catalog;
  Json components = Json::array();
};

Status read_raw_catalog(const Json& v, RawCatalog& out) {
  Catalog& c = out.catalog;
  const Field fields[] = {
      {"schemaVersion", true, [&](const Json& x, const Where& w) { return read_u32(x, w, c.schema_version); }},
      {"modpackVersion", true, [&](const Json& x, const Where& w) { return read_text(x, w, c.modpack_version); }},
      {"platform", false, [&](const Json& x, const Where& w) { return read_text(x, w, c.platform); }},
      {"extension", false, [&](const Json& x, const Where& w) { return read_text(x, w, c.extension); }},
      {"categories", false,
       [&](const Json& x, const Where& w) { return read_list<Category>(x, w, c.categories, read_category); }},
      {"presets", false, [&](const Json& x, const Where& w) { return read_list<Preset>(x, w, c.presets, read_preset); }},
      {"components", false,
       [&](const Json& x, const Where& w) -> Status {
         if (!x.is_array()) return invalid_type(w, x, "a sequence");
         out.components = x;
         return {};
       }},
      {"dependencies", false,
       [&](const Json& x, const Where& w) {
         return read_list<DependencyComponent>(x, w, c.dependencies, read_dependency);
       }},
      {"ownedPatterns", false, [&](const Json& x, const Where& w) { return read_text_list(x, w, c.owned_patterns); }},
      {"ownedPaths", false, [&](const Json& x, const Where& w) { return read_text_list(x, w, c.owned_paths); }},
      {"conflicts", false,
       [&](const Json& x, const Where& w) { return read_list<ConflictRule>(x, w, c.conflicts, read_conflict); }},
  };
  return read_record(v, "", "RawCatalog", fields);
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

}  // namespace

Result<std::vector<CatalogComponent>> split_catalog_entries(const Json& components,
                                                            std::vector<DependencyComponent>& dependencies) {
  std::vector<CatalogComponent> out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Json& entry = components[i];
    Where where = element_of("components", i);
    auto kind = entry.is_object() ? entry.find("kind") : entry.end();
    if (entry.is_object() && kind != entry.end() && kind->is_string() && kind->get<std::string>() == "dependency") {
      DependencyComponent dependency;
      if (auto r = read_dependency(entry, where, dependency); !r) return std::unexpected(r.error());
      dependencies.push_back(std::move(dependency));
    } else {
      CatalogComponent component;
      if (auto r = read_component(entry, where, component); !r) return std::unexpected(r.error());
      out.push_back(std::move(component));
    }
  }
  return out;
}

Result<Catalog> parse_catalog(std::string_view text) {
  text = skip_utf8_boms(text);
  auto document = read_document(text);
  if (!document) return std::unexpected(document.error());

  RawCatalog raw;
  if (auto r = read_raw_catalog(*document, raw); !r) return std::unexpected(r.error());
  Catalog catalog = std::move(raw.catalog);
  auto components = split_catalog_entries(raw.components, catalog.dependencies);
  if (!components) return std::unexpected(components.error());
  catalog.components = std::move(*components);

  for (const auto& component : catalog.components) {
    if (!is_own_package_id(component.package_id) || !is_own_package_id(component.file)) {
      return std::unexpected(new_coded_error(ErrorCode::InvalidPath,
                                             fmt::format("the component {} is not a Durnevaro package", component.id)));
    }
  }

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
