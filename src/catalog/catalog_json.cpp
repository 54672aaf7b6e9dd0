/*
 * Turns a Catalog into an ordered JSON tree for the page. serialize_catalog sets the top-level
 * members and sends each list of records through list_of with the serializer for that record,
 * which in turn uses the small helpers for texts, lists and optional values. The order of the
 * assignments is the order of the members in the output, so moving one changes the page form. A
 * value that is none is written as null and its member stays. The catalog is only read, and its
 * texts are copied.
 */
#include "catalog/catalog_json.h"

namespace velkaro {
namespace {

// Starting from array() makes an empty list come out as [] and not as null.
OrderedJson text_list(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Only none becomes null; a text that is present but empty stays "". Both arms name OrderedJson
// because a string and nullptr have no common type.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The names match those that read_perf accepts, so a level keeps its spelling from the document to
// the page.
std::string_view perf_name(PerfLevel level) {
  switch (level) {
    case PerfLevel::Low: return "low";
    case PerfLevel::Medium: return "medium";
    case PerfLevel::High: return "high";
  }
  // Reached only by a value outside the three enumerators.
  return "low";
}

OrderedJson serialize_category(const Category& c) {
  OrderedJson out = OrderedJson::object();
  out["id"] = c.id;
  out["title"] = serialize_localized(c.title);
  out["description"] = serialize_localized(c.description);
  return out;
}

OrderedJson serialize_preset(const Preset& p) {
  OrderedJson out = OrderedJson::object();
  out["id"] = p.id;
  out["title"] = serialize_localized(p.title);
  out["description"] = serialize_localized(p.description);
  out["custom"] = p.custom;
  return out;
}

OrderedJson serialize_component(const CatalogComponent& c) {
  OrderedJson out = OrderedJson::object();
  out["id"] = c.id;
  out["packageId"] = c.package_id;
  out["version"] = c.version;
  out["file"] = c.file;
  out["category"] = c.category;
  out["title"] = serialize_localized(c.title);
  out["description"] = serialize_localized(c.description);
  out["fairPlay"] = serialize_localized(c.fair_play);
  out["required"] = c.required;
  out["default"] = c.is_default;
  out["presets"] = text_list(c.presets);
  // The preview object is written even when all three of its members are null, so a reader can
  // look inside it without testing for it first.
  OrderedJson preview = OrderedJson::object();
  preview["image"] = optional_text(c.preview.image);
  preview["video"] = optional_text(c.preview.video);
  preview["audio"] = optional_text(c.preview.audio);
  out["preview"] = std::move(preview);
  out["dependencies"] = text_list(c.dependencies);
  out["catalogued"] = c.catalogued;
  out["sha256"] = optional_text(c.sha256);
  // A size of 0 is written as 0; null means that no size is known.
  out["size"] = c.size ? OrderedJson(*c.size) : OrderedJson(nullptr);
  out["perf"] = c.perf ? OrderedJson(perf_name(*c.perf)) : OrderedJson(nullptr);
  return out;
}

OrderedJson serialize_dependency(const DependencyComponent& d) {
  OrderedJson out = OrderedJson::object();
  out["id"] = d.id;
  // A fixed text, not taken from d.kind; it is the same word that split_catalog_entry looks for.
  out["kind"] = "dependency";
  out["packageId"] = d.package_id;
  out["version"] = d.version;
  out["file"] = d.file;
  out["title"] = serialize_localized(d.title);
  out["description"] = serialize_localized(d.description);
  OrderedJson author = OrderedJson::object();
  author["name"] = d.author.name;
  author["url"] = d.author.url;
  out["author"] = std::move(author);
  OrderedJson licence = OrderedJson::object();
  licence["name"] = d.licence.name;
  licence["url"] = d.licence.url;
  licence["sha256"] = d.licence.sha256;
  out["licence"] = std::move(licence);
  out["sourceUrl"] = d.source_url;
  out["sha256"] = d.sha256;
  out["size"] = d.size;
  out["requiredBy"] = text_list(d.required_by);
  out["restartRequired"] = d.restart_required;
  return out;
}

OrderedJson serialize_conflict(const ConflictRule& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["title"] = serialize_localized(r.title);
  out["patterns"] = text_list(r.patterns);
  out["components"] = text_list(r.components);
  out["note"] = serialize_localized(r.note);
  return out;
}

// Keeps the order of the items and gives [] for an empty list.
template <class T, class F>
OrderedJson list_of(const std::vector<T>& items, F serialize) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(serialize(item));
  return out;
}

}  // namespace

OrderedJson serialize_localized(const Localized& text) {
  OrderedJson out = OrderedJson::object();
  out["ru"] = text.ru;
  out["en"] = text.en;
  return out;
}

OrderedJson serialize_catalog(const Catalog& c) {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = c.schema_version;
  out["modpackVersion"] = c.modpack_version;
  out["platform"] = c.platform;
  out["extension"] = c.extension;
  out["categories"] = list_of(c.categories, serialize_category);
  out["presets"] = list_of(c.presets, serialize_preset);
  out["components"] = list_of(c.components, serialize_component);
  out["dependencies"] = list_of(c.dependencies, serialize_dependency);
  out["ownedPatterns"] = text_list(c.owned_patterns);
  out["ownedPaths"] = text_list(c.owned_paths);
  out["conflicts"] = list_of(c.conflicts, serialize_conflict);
  // The value is the folder that holds "previews", not that folder itself: previews_dir_of gives
  // /a for /a/components.json when /a/previews exists.
  out["previewsDir"] = c.previews_dir ? OrderedJson(c.previews_dir->native()) : OrderedJson(nullptr);
  return out;
}

}  // namespace velkaro
