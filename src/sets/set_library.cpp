/*
 * Turns the bytes of a sets file into a normalized library and back into JSON text, and adds sets
 * to a library held in memory. A read passes the size limit, the UTF-8 check, the JSON parser and
 * the field readers before it is normalized, so a loaded library has valid, distinct set ids and
 * bounded lists. The field readers reject the whole file at the first bad value, while
 * normalization drops or trims single entries. Loads that precede a change hand I/O errors to the
 * caller; the one behind the list view turns them into an empty library.
 */
#include "sets/set_library.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "fsx/root_folders.h"
#include "log/log.h"
#include "text/names.h"
#include "text/utf8.h"

namespace velkaro::sets {
namespace {

// read_set fetches these fields by position, so the order is part of the contract: index 2 has to
// stay "components". Moving an entry means changing the matching get() and pointer() calls.
constexpr RecordField kSetFields[] = {{"id"}, {"name"}, {"components"}, {"created"}, {"updated"}};
constexpr auto kSet = record_table("ComponentSet", kSetFields);

// The fields are dereferenced without a null test, which fits a table where none is marked
// Optional. Making one Optional in kSetFields calls for a null test here, as in read_sets_value.
Result<ComponentSet> read_set(const SetJsonDocument& document, const Json& value, const JsonPointer& at) {
  auto fields = read_fields(document, value, at, kSet);
  if (!fields) return std::unexpected(fields.error());
  ComponentSet set;
  auto id = read_text(*fields->get(0), fields->pointer(0));
  if (!id) return std::unexpected(id.error());
  auto name = read_text(*fields->get(1), fields->pointer(1));
  if (!name) return std::unexpected(name.error());
  auto components = read_text_list(*fields->get(2), fields->pointer(2));
  if (!components) return std::unexpected(components.error());
  auto created = read_number(*fields->get(3), fields->pointer(3));
  if (!created) return std::unexpected(created.error());
  auto updated = read_number(*fields->get(4), fields->pointer(4));
  if (!updated) return std::unexpected(updated.error());
  return ComponentSet{std::move(*id), std::move(*name), std::move(*components), *created, *updated};
}

// Read by position too: index 0 is the id, index 1 the deletion time.
constexpr RecordField kTombstoneFields[] = {{"id"}, {"deleted"}};
constexpr auto kTombstone = record_table("Tombstone", kTombstoneFields);

Result<Tombstone> read_tombstone(const SetJsonDocument& document, const Json& value, const JsonPointer& at) {
  auto fields = read_fields(document, value, at, kTombstone);
  if (!fields) return std::unexpected(fields.error());
  auto id = read_text(*fields->get(0), fields->pointer(0));
  if (!id) return std::unexpected(id.error());
  auto deleted = read_number(*fields->get(1), fields->pointer(1));
  if (!deleted) return std::unexpected(deleted.error());
  return Tombstone{std::move(*id), *deleted};
}

// One bad record fails the whole list, and the records read before it are discarded. Extending the
// pointer with the index lets the error name the element: the third record is read at index 2.
template <class T, class ReadOne>
Result<std::vector<T>> read_records(const SetJsonDocument& document, const Json& value, const JsonPointer& at,
                                    ReadOne read_one) {
  auto list = read_list(value, at);
  if (!list) return std::unexpected(list.error());
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto record = read_one(document, value[i], at / i);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Only the version has to be present, so {"version": 1} alone reads as an empty library.
constexpr RecordField kLibraryFields[] = {
    {"version"}, {"sets", FieldNeed::Optional}, {"deleted", FieldNeed::Optional}, {"syncedAt", FieldNeed::Optional}};
constexpr auto kLibrary = record_table("SetsFile", kLibraryFields);

bool is_lower_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The first character must be a lower-case letter; digits and underscores may only follow. "x_9"
// passes, "9x" and "_x" do not, and upper case is refused, not converted.
bool is_valid_component_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxComponentIdBytes) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  for (char c : id) {
    if (!is_lower_id_char(c)) return false;
  }
  return true;
}

}  // namespace

fs::path sets_path(const fs::path& roaming_root) { return roaming_root / fsx::kManagerFolder / "sets.json"; }

// Any version that fits 32 bits is accepted at this stage; normalize_sets_file later sets it to 1.
// Ids, names and list lengths are not judged here either.
Result<SetsFile> read_sets_value(const SetJsonDocument& document, const Json& value) {
  const JsonPointer top;
  auto fields = read_fields(document, value, top, kLibrary);
  if (!fields) return std::unexpected(fields.error());
  SetsFile library;
  auto version = read_u32(*fields->get(0), fields->pointer(0));
  if (!version) return std::unexpected(version.error());
  library.version = *version;
  if (const Json* sets = fields->get(1)) {
    auto read = read_records<ComponentSet>(document, *sets, fields->pointer(1), read_set);
    if (!read) return std::unexpected(read.error());
    library.sets = std::move(*read);
  }
  if (const Json* deleted = fields->get(2)) {
    auto read = read_records<Tombstone>(document, *deleted, fields->pointer(2), read_tombstone);
    if (!read) return std::unexpected(read.error());
    library.deleted = std::move(*read);
  }
  // Null means the same as a missing key, because sets_file_to_json writes null for a library
  // without a sync time.
  if (const Json* synced = fields->get(3); synced != nullptr && !synced->is_null()) {
    auto read = read_number(*synced, fields->pointer(3));
    if (!read) return std::unexpected(read.error());
    library.synced_at = *read;
  }
  return library;
}

Result<SetsRead> read_sets_file(const fs::path& path) {
  auto bytes = fsx::read_file_bytes(path, kMaxSetsFileBytes);
  if (!bytes) {
    // A default SetsRead has the outcome Absent, so a missing file is a normal answer and not an
    // error.
    if (bytes.error().sys_errno() == ENOENT) return SetsRead{};
    // Far beyond anything the library can hold: damaged, so a change sets it aside
    // instead of failing on it every time.
    if (fsx::is_too_large(bytes.error())) return SetsRead{SetsRead::Outcome::Unreadable, {}, bytes.error().text()};
    return std::unexpected(bytes.error());
  }
  SetsRead read;
  // Set before the checks so that each early return below reports Unreadable and needs to add only
  // its text. The outcome becomes Loaded once the last step has succeeded.
  read.outcome = SetsRead::Outcome::Unreadable;
  if (auto bad = first_invalid_utf8(*bytes)) {
    read.error = invalid_utf8_text(*bad);
    return read;
  }
  std::string_view text = *bytes;
  // Skips a UTF-8 byte order mark before parsing. The view points into `bytes`, which has to live
  // until the parse is done.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto document = parse_set_json(text);
  if (!document) {
    read.error = document.error().text();
    return read;
  }
  auto library = read_sets_value(*document, document->value);
  if (!library) {
    read.error = library.error().text();
    return read;
  }
  read.outcome = SetsRead::Outcome::Loaded;
  read.library = normalize_sets_file(std::move(*library));
  return read;
}

// Folds I/O errors into the empty library, which suits display only. A change that started from
// this result and was saved could replace a good library that merely failed to open.
SetsFile load_sets_or_default(const fs::path& path) {
  auto read = read_sets_file(path);
  if (read && read->outcome == SetsRead::Outcome::Loaded) return std::move(read->library);
  return SetsFile{};
}

Result<SetsFile> load_sets_for_update(const fs::path& path) {
  // Declared outside the callback because keep_damaged gets only a yes or no from it, while the
  // code below still needs the library and the error text. Each call of the callback overwrites
  // it, so the last read counts.
  Result<SetsRead> read = SetsRead{};
  auto kept = fsx::keep_damaged(path, [&]() -> Result<bool> {
    read = read_sets_file(path);
    if (!read) return std::unexpected(read.error());
    return read->outcome == SetsRead::Outcome::Unreadable;
  });
  if (!kept) return std::unexpected(kept.error());
  // A path in `kept` means the file was unreadable and has been set aside, so read->error holds
  // the reason for the log line.
  if (*kept) {
    log_warn(log_target::kSets, fmt::format("sets: {} does not parse ({}), kept aside as {}", display_path(path),
                                            read->error, display_path(**kept)));
    return SetsFile{};
  }
  if (read->outcome == SetsRead::Outcome::Loaded) return std::move(read->library);
  return SetsFile{};
}

Result<SetsFile> peek_sets_for_update(const fs::path& path) {
  auto read = read_sets_file(path);
  if (!read) return std::unexpected(read.error());
  if (read->outcome == SetsRead::Outcome::Loaded) return std::move(read->library);
  return SetsFile{};
}

// Walks the sets in file order, so of two acceptable sets with the same id the first one stays.
// The sync time passes through unchanged.
SetsFile normalize_sets_file(SetsFile library) {
  library.version = 1;
  std::vector<std::string> seen;
  std::vector<ComponentSet> kept;
  // Sets after the twelfth kept one are dropped whatever they hold, so the walk ends
  // there: a file of many thousand sets would otherwise cost a pass over `seen` each.
  for (ComponentSet& set : library.sets) {
    if (kept.size() == kMaxSets) break;
    if (normalize_set(seen, set)) kept.push_back(std::move(set));
  }
  library.sets = std::move(kept);

  std::vector<Tombstone> tombstones;
  for (Tombstone& t : library.deleted) {
    if (is_valid_set_id(t.id)) tombstones.push_back(std::move(t));
  }
  // Keeps the last 100 entries of the list: with 130 tombstones the first 30 are erased. The size
  // test also keeps the subtraction from reaching before the beginning.
  if (tombstones.size() > kMaxTombstones) {
    tombstones.erase(tombstones.begin(), tombstones.end() - static_cast<std::ptrdiff_t>(kMaxTombstones));
  }
  library.deleted = std::move(tombstones);
  return library;
}

bool is_valid_set_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSetIdBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Every check comes before the first assignment, so a dropped set is left unmodified. Having no
// valid component is no reason to drop a set; it is kept with an empty list.
bool normalize_set(std::vector<std::string>& seen, ComponentSet& set) {
  // A set dropped for its name leaves its id free for a later set.
  auto name = normalize_set_name(set.name);
  if (!name) return false;
  if (!is_valid_set_id(set.id)) return false;
  // A linear search is enough, because normalize_sets_file stops at kMaxSets kept sets and `seen`
  // therefore stays at twelve ids or fewer.
  for (const std::string& id : seen) {
    if (id == set.id) return false;
  }
  seen.push_back(set.id);
  set.name = std::move(*name);
  set.components = normalize_component_ids(set.components);
  return true;
}

// Emptiness is tested after normalizing, so a name of which nothing remains fails just like an
// empty one.
Result<std::string> normalize_set_name(std::string_view name) {
  std::string normalized = normalize_name_text(name, kMaxSetNameChars);
  if (normalized.empty()) return std::unexpected(new_coded_error(ErrorCode::SetName, "empty set name"));
  return normalized;
}

// Trimming comes before both the validity and the duplicate test, so " abc" and "abc" count as one
// id. Invalid, repeated and surplus entries are ignored without an error.
void ComponentIdFilter::offer(std::string_view entry) {
  if (full()) return;
  std::string id = trim_white_space(entry);
  if (!is_valid_component_id(id)) return;
  for (const std::string& kept : kept_) {
    if (kept == id) return;
  }
  kept_.push_back(std::move(id));
}

// The result keeps the order of first appearance: "b", "a", "b" becomes "b", "a".
std::vector<std::string> normalize_component_ids(std::span<const std::string> ids) {
  ComponentIdFilter filter;
  for (const std::string& entry : ids) {
    if (filter.full()) break;
    filter.offer(entry);
  }
  return filter.take();
}

// Built on first use and kept until the program ends, so the returned reference is fit to serve as
// a default argument.
const SetSources& system_set_sources() {
  static const SetSources sources{
      [] { return fsx::now_unix_seconds(); },
      system_random_bytes,
  };
  return sources;
}

// The library is touched only by the final push_back, so a full library or an empty name leaves it
// as it was.
Result<ComponentSet> add_set(SetsFile& library, std::string_view name, std::span<const std::string> components,
                             const SetSources& sources) {
  if (library.sets.size() >= kMaxSets) {
    return std::unexpected(new_coded_error(ErrorCode::SetLimit, fmt::format("at most {} sets", kMaxSets)));
  }
  double now = sources.now();
  std::string id;
  // Draws again until no stored set has the id. A test's byte source must therefore yield
  // different bytes once its id is taken, or the loop does not end.
  for (;;) {
    std::array<unsigned char, 6> bytes{};
    sources.random_bytes(bytes);
    id = hex_id(bytes);
    bool taken = false;
    for (const ComponentSet& set : library.sets) taken = taken || set.id == id;
    if (!taken) break;
  }
  auto normalized = normalize_set_name(name);
  if (!normalized) return std::unexpected(normalized.error());
  // Both times come from the single clock reading above, so a new set has equal created and
  // updated values.
  ComponentSet set{std::move(id), std::move(*normalized), normalize_component_ids(components), now, now};
  library.sets.push_back(set);
  return set;
}

// A name that cannot be normalized skips the comparison and goes on to add_set, which reports the
// error; in a full library that is SetLimit, not SetName.
Status add_imported_set(SetsFile& library, std::string_view name, std::span<const std::string> components,
                        const SetSources& sources) {
  auto normalized = normalize_set_name(name);
  if (normalized) {
    // Normalizing drops repeats before the lengths are compared, so "a", "a", "b" can match a
    // stored set of "b", "a". Stored components are sorted in a copy to leave their own order
    // alone.
    std::vector<std::string> ids = normalize_component_ids(components);
    std::sort(ids.begin(), ids.end());
    for (const ComponentSet& set : library.sets) {
      if (set.name != *normalized || set.components.size() != ids.size()) continue;
      std::vector<std::string> stored = set.components;
      std::sort(stored.begin(), stored.end());
      if (stored == ids) return {};
    }
  }
  auto added = add_set(library, name, components, sources);
  if (!added) return std::unexpected(added.error());
  return {};
}

// The pointer refers into the vector, so adding or erasing sets can invalidate it. Use it before
// the list changes.
Result<ComponentSet*> find_set(std::vector<ComponentSet>& sets, std::string_view id) {
  for (ComponentSet& set : sets) {
    if (set.id == id) return &set;
  }
  return std::unexpected(new_coded_error(ErrorCode::SetMissing, fmt::format("no set {}", id)));
}

// The keys are the ones kSetFields reads back, so a renamed field has to change in both places.
OrderedJson set_to_json(const ComponentSet& set) {
  OrderedJson out = OrderedJson::object();
  out["id"] = set.id;
  out["name"] = set.name;
  out["components"] = set.components;
  out["created"] = set.created;
  out["updated"] = set.updated;
  return out;
}

namespace {

OrderedJson sets_to_json(const std::vector<ComponentSet>& sets) {
  OrderedJson out = OrderedJson::array();
  for (const ComponentSet& set : sets) out.push_back(set_to_json(set));
  return out;
}

}  // namespace

OrderedJson sets_file_to_json(const SetsFile& library) {
  OrderedJson out = OrderedJson::object();
  out["version"] = library.version;
  out["sets"] = sets_to_json(library.sets);
  OrderedJson deleted = OrderedJson::array();
  for (const Tombstone& t : library.deleted) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = t.id;
    entry["deleted"] = t.deleted;
    deleted.push_back(std::move(entry));
  }
  out["deleted"] = std::move(deleted);
  // The key is written even without a sync time, as null, which read_sets_value accepts as absent.
  out["syncedAt"] = library.synced_at ? OrderedJson(*library.synced_at) : OrderedJson(nullptr);
  return out;
}

Result<std::string> write_sets_json(const SetsFile& library) { return write_pretty_json(sets_file_to_json(library)); }

// A library that cannot be read appears as an empty list with the usual maximum; the caller gets
// no sign of the failure.
SetList list_sets_view(const fs::path& roaming_root) {
  return SetList{kMaxSets, load_sets_or_default(sets_path(roaming_root)).sets};
}

OrderedJson serialize_set_list(const SetList& list) {
  OrderedJson out = OrderedJson::object();
  out["max"] = list.max;
  out["sets"] = sets_to_json(list.sets);
  return out;
}

}  // namespace velkaro::sets
