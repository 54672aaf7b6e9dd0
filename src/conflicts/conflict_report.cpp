/*
 * Turns a finished conflict report into JSON and makes the slash-separated path text that such
 * reports carry. Both ways through the path function end in the same text conversion, so a path
 * reads the same whichever one it took.
 */
#include "conflicts/conflict_report.h"

#include <algorithm>

#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The result is text to show or compare, not to open: a backslash that is part of a file name
// becomes a slash too.
std::string text_of(std::string_view native) {
  std::string text = utf8_lossy(native);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The key stays with a null value, so items with and without a snapshot have the same shape.
OrderedJson snapshot_or_null(const std::optional<std::string>& snapshot) {
  return snapshot ? OrderedJson(*snapshot) : OrderedJson(nullptr);
}

}  // namespace

std::string relative_slash_path(const fs::path& base, const fs::path& path) {
  // The usual case, a path built below the base, without walking the components.
  const std::string& b = base.native();
  const std::string& full = path.native();
  // Cutting the text is right only at a component border and without "//" or "/." further on,
  // which need the walk below. For base "/c/mods", "/c/mods/a/b" is cut at 8 and gives "a/b",
  // while "/c/mods2/x" has no slash at 7 and is left to the walk.
  if (!b.empty() && b.back() != '/' && full.size() > b.size() + 1 && full.starts_with(b) && full[b.size()] == '/' &&
      full.find("//", b.size()) == std::string::npos && full.find("/.", b.size()) == std::string::npos) {
    return text_of(std::string_view(full).substr(b.size() + 1));
  }
  auto p = path.begin();
  bool under = true;
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // The base "/c/mods/" ends in an empty component; compared with the path's next one, it would
    // put everything below the base outside it.
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) {
      under = false;
      break;
    }
  }
  if (!under) return text_of(path.native());
  fs::path rest;
  // A path equal to the base has no components left and gives empty text.
  for (; p != path.end(); ++p) rest /= *p;
  return text_of(rest.native());
}

std::string_view package_location_name(PackageLocation location) {
  return location == PackageLocation::ResMods ? "res_mods" : "mods";
}

void serialize_package_location(OrderedJson& object, PackageLocation location) {
  object["location"] = std::string(package_location_name(location));
}

OrderedJson serialize_conflict_report(const ConflictReport& report) {
  OrderedJson out = OrderedJson::object();
  OrderedJson missing = OrderedJson::array();
  for (const auto& m : report.missing) missing.push_back({{"id", m.id}, {"snapshot", snapshot_or_null(m.snapshot)}});
  OrderedJson replaced = OrderedJson::array();
  for (const auto& r : report.replaced) {
    replaced.push_back({{"id", r.id}, {"file", r.file}, {"snapshot", snapshot_or_null(r.snapshot)}});
  }
  OrderedJson duplicates = OrderedJson::array();
  for (const auto& d : report.duplicates) {
    duplicates.push_back({{"packageId", d.package_id}, {"files", d.files}, {"ours", d.ours}});
  }
  OrderedJson foreign = OrderedJson::array();
  for (const auto& f : report.foreign) {
    foreign.push_back({{"rule", f.rule}, {"file", f.file}, {"packageId", f.package_id}, {"components", f.components}});
  }
  OrderedJson overrides = OrderedJson::array();
  for (const auto& o : report.overrides) {
    OrderedJson item = OrderedJson::object();
    item["file"] = o.file;
    serialize_package_location(item, o.location);
    item["paths"] = o.paths;
    // The list may be shorter than the count: of 8 overriding paths the scan keeps 5, and the
    // count still says 8.
    item["count"] = o.count;
    overrides.push_back(std::move(item));
  }
  out["missing"] = std::move(missing);
  out["replaced"] = std::move(replaced);
  out["duplicates"] = std::move(duplicates);
  out["foreign"] = std::move(foreign);
  out["overrides"] = std::move(overrides);
  out["leftovers"] = report.leftovers;
  return out;
}

}  // namespace velkaro
