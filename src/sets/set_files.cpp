/*
 * Writes sets and libraries as text files, reads them back and merges what was read into the
 * stored library. An import runs in a fixed order: read_import_file decides what the file holds,
 * take_import merges a library or adds a single set, and store_library writes the result
 * atomically as the last step. Merging goes by time stamps: the newest copy of a set wins unless a
 * tombstone is at least as new.
 */
#include "sets/set_files.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "text/utf8.h"

namespace velkaro::sets {
namespace {

// IEEE 754 total order as one signed integer key.
std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  // Negative doubles grow in magnitude as their bits grow, so every bit but the sign is flipped to
  // reverse their order. -0.0 becomes -1 and 0.0 stays 0, which puts -0.0 just before it. Unlike a
  // plain < on doubles, the key also gives NaN a fixed place, which std::sort needs for a
  // consistent order.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

constexpr RecordField kSetFileFields[] = {{"format"}, {"version"}, {"name"}, {"components"}};
constexpr auto kSetFile = record_table("SetFile", kSetFileFields);

Status store_library(const fs::path& sets_file, const SetsFile& library) {
  auto text = write_sets_json(library);
  if (!text) return std::unexpected(text.error());
  return fsx::write_file_atomic(sets_file, *text);
}

}  // namespace

Result<std::string> write_set_file(const ComponentSet& set) {
  OrderedJson out = OrderedJson::object();
  out["format"] = kSetFileFormat;
  out["version"] = 1;
  out["name"] = set.name;
  out["components"] = set.components;
  auto text = write_pretty_json(out);
  if (!text) return std::unexpected(text.error());
  return *text + "\n";
}

Result<std::string> write_library_file(const SetsFile& library) {
  auto text = write_sets_json(library);
  if (!text) return std::unexpected(text.error());
  return *text + "\n";
}

Result<SetPayload> read_set_file(std::string_view text) {
  auto document = parse_set_json(text);
  if (!document) return std::unexpected(not_a_set_error());
  // The empty pointer stands for the document's root. The messages built from it are dropped here,
  // as each failure turns into the one set error.
  const JsonPointer top;
  auto fields = read_fields(*document, document->value, top, kSetFile);
  if (!fields) return std::unexpected(not_a_set_error());
  // The indexes follow the order of kSetFileFields, so a change to that table must be made here as
  // well.
  auto format = read_text(*fields->get(0), fields->pointer(0));
  auto version = read_u32(*fields->get(1), fields->pointer(1));
  auto name = read_text(*fields->get(2), fields->pointer(2));
  auto components = read_text_list(*fields->get(3), fields->pointer(3));
  if (!format || !version || !name || !components) return std::unexpected(not_a_set_error());
  if (*format != kSetFileFormat || *version != 1) return std::unexpected(not_a_set_error());
  return payload_to_set(*name, *components);
}

// Tombstones are joined first, because a deletion from either side must be able to remove a set
// from both.
SetsFile merge_set_libraries(const SetsFile& current, const SetsFile& incoming) {
  std::map<std::string, double> tombstones;
  for (const SetsFile* library : {&current, &incoming}) {
    for (const Tombstone& t : library->deleted) {
      auto [it, inserted] = tombstones.try_emplace(t.id, t.deleted);
      // For an id deleted on both sides the later time counts.
      if (!inserted && t.deleted > it->second) it->second = t.deleted;
    }
  }

  std::map<std::string, ComponentSet> taken;
  for (const SetsFile* library : {&current, &incoming}) {
    for (const ComponentSet& set : library->sets) {
      auto tomb = tombstones.find(set.id);
      // A tie goes to the deletion: with a tombstone at 200, a set updated at 200 is dropped and
      // one updated at 201 stays.
      if (tomb != tombstones.end() && tomb->second >= set.updated) continue;
      auto it = taken.find(set.id);
      // Current is visited first, so on equal times its copy is kept and the incoming one ignored.
      if (it != taken.end() && it->second.updated >= set.updated) continue;
      taken.insert_or_assign(set.id, set);
    }
  }

  std::vector<ComponentSet> sets;
  for (auto& [id, set] : taken) sets.push_back(std::move(set));
  // Newest change first, with the id to settle ties, so that the cut to kMaxSets drops the sets
  // left unchanged the longest.
  std::sort(sets.begin(), sets.end(), [](const ComponentSet& a, const ComponentSet& b) {
    if (total_order_key(a.updated) != total_order_key(b.updated)) return total_less(b.updated, a.updated);
    return a.id < b.id;
  });
  if (sets.size() > kMaxSets) sets.resize(kMaxSets);
  // Sorted again for the result: oldest creation first, whatever order the cut needed.
  std::sort(sets.begin(), sets.end(), [](const ComponentSet& a, const ComponentSet& b) {
    if (total_order_key(a.created) != total_order_key(b.created)) return total_less(a.created, b.created);
    return a.id < b.id;
  });

  std::vector<Tombstone> deleted;
  for (const auto& [id, time] : tombstones) deleted.push_back({id, time});
  std::sort(deleted.begin(), deleted.end(), [](const Tombstone& a, const Tombstone& b) {
    if (total_order_key(a.deleted) != total_order_key(b.deleted)) return total_less(a.deleted, b.deleted);
    return a.id < b.id;
  });
  if (deleted.size() > kMaxTombstones) {
    // The list runs from oldest to newest, so trimming the front keeps the latest kMaxTombstones.
    // The sets were filtered before this, so the dropped tombstones have still taken part in the
    // merge.
    deleted.erase(deleted.begin(), deleted.end() - static_cast<std::ptrdiff_t>(kMaxTombstones));
  }

  SetsFile merged;
  merged.version = current.version;
  merged.sets = std::move(sets);
  merged.deleted = std::move(deleted);
  if (current.synced_at && incoming.synced_at) {
    merged.synced_at = std::max(*current.synced_at, *incoming.synced_at);
  } else {
    // With a sync time on one side at most, that one is taken, or none.
    merged.synced_at = current.synced_at ? current.synced_at : incoming.synced_at;
  }
  return merged;
}

Result<ImportFile> read_import_file(const fs::path& file) {
  // One byte beyond the limit is requested, which tells a file of exactly 65536 bytes from a
  // larger one without reading the rest.
  auto bytes = fsx::read_file_prefix(file, kMaxImportFileBytes + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (first_invalid_utf8(*bytes)) {
    return std::unexpected(AppError::io_kind(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  if (bytes->size() > kMaxImportFileBytes) {
    return std::unexpected(new_coded_error(ErrorCode::SetCode, "the set file is too large"));
  }
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // A library: an object whose member "sets" is a list and that reads as one.
  if (auto document = parse_set_json(text)) {
    const Json& value = document->value;
    auto sets = value.is_object() ? value.find("sets") : value.end();
    if (value.is_object() && sets != value.end() && sets->is_array()) {
      // A "sets" list that does not read as a library is no error yet; the text then goes through
      // the set code and set file forms below.
      if (auto incoming = read_sets_value(*document, value)) {
        return ImportFile{normalize_sets_file(std::move(*incoming)), {}};
      }
    }
  }

  std::string trimmed = trim_white_space(text);
  // The prefix is tested after trimming, so blank lines around a pasted code do no harm.
  auto payload = std::string_view(trimmed).starts_with(kSetCodePrefix) ? decode_set_code(trimmed)
                                                                        : read_set_file(trimmed);
  if (!payload) return std::unexpected(payload.error());
  return ImportFile{std::nullopt, std::move(*payload)};
}

// Works on its own copy of the library, so a failed add leaves the caller's data unchanged.
Result<SetsFile> take_import(SetsFile current, const ImportFile& file, const SetSources& sources) {
  if (file.library) return merge_set_libraries(current, *file.library);
  if (auto added = add_imported_set(current, file.set.name, file.set.components, sources); !added) {
    return std::unexpected(added.error());
  }
  return current;
}

Status import_set_file_into_library(const fs::path& sets_file, const fs::path& file) {
  // The import file is read first; if it is unusable, the library is not even loaded.
  auto imported = read_import_file(file);
  if (!imported) return std::unexpected(imported.error());
  auto current = load_sets_for_update(sets_file);
  if (!current) return std::unexpected(current.error());
  auto library = take_import(std::move(*current), *imported);
  if (!library) return std::unexpected(library.error());
  return store_library(sets_file, *library);
}

fs::path ensure_extension(const fs::path& path, std::string_view extension) {
  const std::string& text = path.native();
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  std::string_view name;
  if (end > 0) {
    // The name lies between the last slash and the trailing ones: "out/a.json/" gives "a.json".
    std::size_t slash = text.rfind('/', end - 1);
    std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    name = std::string_view(text).substr(begin, end - begin);
  }

  std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".json" becomes ".json.json". The
  // name ".." is ruled out by itself, as its last dot is at index 1.
  bool has_extension = dot != std::string_view::npos && dot != 0 && name != "..";
  if (has_extension && iequals_ascii(name.substr(dot + 1), extension)) return path;
  return fs::path(text + "." + std::string(extension));
}

}  // namespace velkaro::sets
