// The set library: sets.json under the roaming root, its records, reading, normalizing,
// adding and writing. The operations take no lock; callers that change the library hold
// the operation lock from the load until the answer is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "json/json_io.h"
#include "sets/set_json.h"

namespace velkaro::sets {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxSets = 12;
inline constexpr std::size_t kMaxTombstones = 100;
inline constexpr std::size_t kMaxSetNameChars = 40;
inline constexpr std::size_t kMaxSetIdBytes = 64;
inline constexpr std::size_t kMaxComponentsPerSet = 200;
inline constexpr std::size_t kMaxComponentIdBytes = 64;
// What the program writes is at most about 200 KiB; the document of a file takes some
// forty times its size in memory while it is read, so a larger one counts as damaged
// without being read.
inline constexpr std::uint64_t kMaxSetsFileBytes = 1024 * 1024;

struct ComponentSet {
  std::string id;
  std::string name;
  std::vector<std::string> components;
  double created = 0;
  double updated = 0;

  bool operator==(const ComponentSet&) const = default;
};

struct Tombstone {
  std::string id;
  double deleted = 0;

  bool operator==(const Tombstone&) const = default;
};

struct SetsFile {
  std::uint32_t version = 1;
  std::vector<ComponentSet> sets;
  std::vector<Tombstone> deleted;
  std::optional<double> synced_at;

  bool operator==(const SetsFile&) const = default;
};

struct SetList {
  std::size_t max = kMaxSets;
  std::vector<ComponentSet> sets;
};

fs::path sets_path(const fs::path& roaming_root);

struct SetsRead {
  enum class Outcome { Loaded, Absent, Unreadable };
  Outcome outcome = Outcome::Absent;
  SetsFile library;   // Loaded: normalized
  std::string error;  // Unreadable: the decoder's or the reader's text
};

// Absent when the file or its folder does not exist; unreadable when it is not a library,
// or larger than kMaxSetsFileBytes; an I/O error for any other failure to read it (a
// folder or a pipe in its place too).
Result<SetsRead> read_sets_file(const fs::path& path);
// The loaded library, or the empty one for every other outcome; nothing is logged.
SetsFile load_sets_or_default(const fs::path& path);
// The library to change. An unreadable file is logged and kept aside under a free damaged
// name (fsx::keep_damaged), and the change starts from the empty library.
Result<SetsFile> load_sets_for_update(const fs::path& path);
// The library load_sets_for_update would start from, with nothing moved or logged: its
// I/O errors, and the empty library for an unreadable file.
Result<SetsFile> peek_sets_for_update(const fs::path& path);

// A library in the accepted forms, not yet normalized; the error is the reader's text.
Result<SetsFile> read_sets_value(const SetJsonDocument& document, const Json& value);

SetsFile normalize_sets_file(SetsFile library);
bool is_valid_set_id(std::string_view id);
// Normalizes the set in place; false when it is to be dropped. Kept ids join `seen`.
bool normalize_set(std::vector<std::string>& seen, ComponentSet& set);
// SetName "empty set name" when nothing is left.
Result<std::string> normalize_set_name(std::string_view name);
std::vector<std::string> normalize_component_ids(std::span<const std::string> ids);

// The component id rule applied one entry at a time, so a reader can keep only what the
// normalized list will hold.
class ComponentIdFilter {
 public:
  void offer(std::string_view entry);
  bool full() const { return kept_.size() >= kMaxComponentsPerSet; }
  std::vector<std::string> take() { return std::move(kept_); }

 private:
  std::vector<std::string> kept_;
};

// Where new sets get their time and id bytes; tests set their own.
struct SetSources {
  std::function<double()> now;
  std::function<void(std::span<unsigned char>)> random_bytes;
};
// The system clock and the system's cryptographic random source.
const SetSources& system_set_sources();

// Appends a new set and returns a copy of it. SetLimit "at most 12 sets" when the library
// is full (before the name is looked at); SetName "empty set name".
Result<ComponentSet> add_set(SetsFile& library, std::string_view name, std::span<const std::string> components,
                             const SetSources& sources = system_set_sources());

// add_set for a set taken in from a code or a set file: one equal to a stored set (the
// same name, the same components in any order) is there already and is not added again,
// also when the library is full.
Status add_imported_set(SetsFile& library, std::string_view name, std::span<const std::string> components,
                        const SetSources& sources = system_set_sources());

// The first set with exactly this id, else SetMissing "no set {id}".
Result<ComponentSet*> find_set(std::vector<ComponentSet>& sets, std::string_view id);

// The file form: two-space indentation, no newline after the closing brace.
Result<std::string> write_sets_json(const SetsFile& library);
OrderedJson sets_file_to_json(const SetsFile& library);
OrderedJson set_to_json(const ComponentSet& set);

SetList list_sets_view(const fs::path& roaming_root);
// Compact: {"max":12,"sets":[...]}.
OrderedJson serialize_set_list(const SetList& list);

}  // namespace velkaro::sets
