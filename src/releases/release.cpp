/*
 * Turns the text of a latest-release reply into a LatestRelease. The text goes through
 * parse_json_strict, then read_latest walks the resulting tree from the top. Each record reader
 * opens its value against a constant field table and picks fields by their position in that table,
 * so a table's order and the indexes used in its reader must change together. Faults travel upward
 * as Result values: the first one ends the reading, and no half-filled record gets out.
 */
#include "releases/release.h"

#include <cstddef>

#include <fmt/format.h>

#include "json/json_io.h"
#include "json/json_record.h"

namespace velkaro {
namespace {

// The readers' own faults, whether of record shape, type or status name, pass through here and so
// share the JSON error kind.
AppError fail(std::string text) { return AppError::json(std::move(text)); }

constexpr RecordWords kWords{
    .not_a_record = "invalid type: {value}, expected {record} as an object or an array",
    .too_long = "invalid length {length}, expected at most {fields} values for {record}",
    .missing = "missing field `{key}` in {record}",
};

AppError record_error(const RecordFault& fault) { return fail(record_fault_text(fault, kWords)); }

template <std::size_t N>
using Record = JsonRecord<const Json, RecordField, N>;

// Turns the record fault of open_record into an AppError, so that the readers can pass on one
// error type unchanged.
template <std::size_t N>
Result<Record<N>> read_fields(const Json& value, const RecordTable<RecordField, N>& table) {
  auto r = open_record(value, table);
  if (!r) return std::unexpected(record_error(r.error()));
  return *r;
}

// Callers dereference the pointer without a null check, which is why a missing field has to become
// an error here. Optional fields go through nullable instead.
template <std::size_t N>
Result<const Json*> required(const Record<N>& r, std::size_t i) {
  if (r.missing(i)) return std::unexpected(record_error(r.missing_fault(i)));
  return r.get(i);
}

// The field is the name as sent in the JSON. A size given as text, for instance, ends in "expected
// u64 for `size`".
AppError type_error(const Json& value, std::string_view expected, std::string_view field) {
  return fail(fmt::format("invalid type: {}, expected {} for `{}`", describe_json_value(value), expected, field));
}

// Nothing is converted to text: a number, a boolean or a null is a type error.
Result<std::string> text_value(const Json& v, std::string_view field) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string", field));
  return v.get<std::string>();
}

template <std::size_t N>
Result<std::string> required_text(const Record<N>& r, std::size_t i) {
  auto v = required(r, i);
  if (!v) return std::unexpected(v.error());
  return text_value(**v, r.key(i));
}

template <std::size_t N>
Result<std::uint64_t> required_u64(const Record<N>& r, std::size_t i) {
  auto v = required(r, i);
  if (!v) return std::unexpected(v.error());
  // Written without sign, fraction or exponent, and within 64 bits: the reader keeps
  // only such numbers as unsigned.
  if (!(*v)->is_number_unsigned()) return std::unexpected(type_error(**v, "u64", r.key(i)));
  // The type of v depends on N, so the template keyword is needed for the compiler to read the
  // angle bracket as the start of template arguments.
  return (*v)->template get<std::uint64_t>();
}

// Reads the items in order with the given reader and stops at the first that fails. An empty array
// gives an empty vector. The field name serves only the error for a value that is no array; faults
// inside an item are worded by the reader.
template <class T, class F>
Result<std::vector<T>> list_value(const Json& v, std::string_view field, F&& read) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence", field));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto one = read(item);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// An optional field of a type that admits null: absent and null both give none.
template <class T, std::size_t N, class F>
Result<std::optional<T>> nullable(const Record<N>& r, std::size_t i, F&& read) {
  const Json* v = r.get(i);
  // The pointer test must come first, because an absent field has no value to ask about null.
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto one = read(*v);
  if (!one) return std::unexpected(one.error());
  return std::optional<T>(std::move(*one));
}

// read_localized takes these by index, 0 for "ru" and 1 for "en". Swapping them here alone would
// swap the two languages without any error, since both are strings.
constexpr RecordField kLocalizedFields[] = {{"ru"}, {"en"}};
constexpr auto kLocalized = record_table("Localized", kLocalizedFields);

Result<Localized> read_localized(const Json& v) {
  auto r = read_fields(v, kLocalized);
  if (!r) return std::unexpected(r.error());
  Localized out;
  auto ru = required_text(*r, 0);
  if (!ru) return std::unexpected(ru.error());
  auto en = required_text(*r, 1);
  if (!en) return std::unexpected(en.error());
  out.ru = std::move(*ru);
  out.en = std::move(*en);
  return out;
}

constexpr RecordField kCatalogFields[] = {{"url"}, {"sha256"}};
constexpr auto kCatalog = record_table("ReleaseCatalog", kCatalogFields);

Result<ReleaseCatalog> read_catalog(const Json& v) {
  auto r = read_fields(v, kCatalog);
  if (!r) return std::unexpected(r.error());
  ReleaseCatalog out;
  auto url = required_text(*r, 0);
  if (!url) return std::unexpected(url.error());
  auto sha = required_text(*r, 1);
  if (!sha) return std::unexpected(sha.error());
  out.url = std::move(*url);
  out.sha256 = std::move(*sha);
  return out;
}

// The first four are texts and "size" is the number; read_package relies on both that split and
// the order.
constexpr RecordField kPackageFields[] = {{"id"}, {"file"}, {"url"}, {"sha256"}, {"size"}};
constexpr auto kPackage = record_table("ReleasePackage", kPackageFields);

Result<ReleasePackage> read_package(const Json& v) {
  auto r = read_fields(v, kPackage);
  if (!r) return std::unexpected(r.error());
  ReleasePackage out;
  // Lines up with the first four entries of kPackageFields, so i picks both the JSON field and its
  // target: i = 2 reads "url" into out.url. A new text field needs its place in both lists and a
  // new loop bound.
  std::string* texts[] = {&out.id, &out.file, &out.url, &out.sha256};
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = required_text(*r, i);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto size = required_u64(*r, 4);
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  return out;
}

// The array form takes its values in this same order, so moving an entry changes which replies are
// accepted as well as the indexes in read_release.
constexpr RecordField kReleaseFields[] = {
    {"version"},
    {"publishedAt"},
    {"games"},
    {"notes", FieldNeed::Optional},
    {"catalog", FieldNeed::Optional},
    {"packages"},
    {"signature", FieldNeed::Optional},
};
constexpr auto kRelease = record_table("Release", kReleaseFields);

Result<Release> read_release(const Json& v) {
  auto r = read_fields(v, kRelease);
  if (!r) return std::unexpected(r.error());
  Release out;
  auto version = required_text(*r, 0);
  if (!version) return std::unexpected(version.error());
  out.version = std::move(*version);
  auto published = required_text(*r, 1);
  if (!published) return std::unexpected(published.error());
  out.published_at = std::move(*published);

  // The list is required but may be empty. A null is present yet not an array, so it fails in
  // list_value with a type error.
  auto games_value = required(*r, 2);
  if (!games_value) return std::unexpected(games_value.error());
  // The list and its items report under the same name: a number inside the array gives "expected a
  // string for `games`".
  auto games = list_value<std::string>(**games_value, "games",
                                       [](const Json& g) { return text_value(g, "games"); });
  if (!games) return std::unexpected(games.error());
  out.games = std::move(*games);

  // Only absence or null gives none. A notes value that is there but malformed fails the whole
  // release.
  auto notes = nullable<Localized>(*r, 3, read_localized);
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);
  auto catalog = nullable<ReleaseCatalog>(*r, 4, read_catalog);
  if (!catalog) return std::unexpected(catalog.error());
  out.catalog = std::move(*catalog);

  auto packages_value = required(*r, 5);
  if (!packages_value) return std::unexpected(packages_value.error());
  auto packages = list_value<ReleasePackage>(**packages_value, "packages", read_package);
  if (!packages) return std::unexpected(packages.error());
  out.packages = std::move(*packages);

  auto signature = nullable<std::string>(*r, 6, [](const Json& s) { return text_value(s, "signature"); });
  if (!signature) return std::unexpected(signature.error());
  out.signature = std::move(*signature);
  return out;
}

// A name, or an object whose one member is the name with the value null.
Result<ReleaseStatus> read_status(const Json& v) {
  // Both `"waiting"` and `{"waiting": null}` give the name "waiting". The size is tested before
  // the first member is touched, since an empty object has none; `{}` and `{"waiting": 1}` end in
  // the type error.
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::unexpected(type_error(v, "a ReleaseStatus name", "status"));
  }
  // The match is exact, letter case included, so "Waiting" is an unknown variant.
  if (name == "compatible") return ReleaseStatus::Compatible;
  if (name == "waiting") return ReleaseStatus::Waiting;
  return std::unexpected(
      fail(fmt::format("unknown variant `{}`, expected `compatible` or `waiting`", name)));
}

// In the array form the release must be there (null allowed); a member may be left out.
constexpr RecordField kLatestFields[] = {{"game"}, {"status"}, {"release", FieldNeed::RequiredInArray}};
constexpr auto kLatest = record_table("LatestRelease", kLatestFields);

Result<LatestRelease> read_latest(const Json& v) {
  auto r = read_fields(v, kLatest);
  if (!r) return std::unexpected(r.error());
  LatestRelease out;
  auto game = required_text(*r, 0);
  if (!game) return std::unexpected(game.error());
  out.game = std::move(*game);
  auto status_value = required(*r, 1);
  if (!status_value) return std::unexpected(status_value.error());
  auto status = read_status(**status_value);
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  // nullable alone would read a left-out release as none. This check comes first so that the array
  // form fails when its third value is lacking, while an object without the member goes on to
  // nullable and gets none.
  if (auto present = required(*r, 2); !present) return std::unexpected(present.error());
  auto release = nullable<Release>(*r, 2, read_release);
  if (!release) return std::unexpected(release.error());
  out.release = std::move(*release);
  return out;
}

}  // namespace

// Gives the same spellings that read_status accepts, so the two must change together.
std::string_view release_status_name(ReleaseStatus status) {
  return status == ReleaseStatus::Waiting ? "waiting" : "compatible";
}

// The parsed tree lives only during this call; the result owns copies of its strings and does not
// refer to the tree or to text.
Result<LatestRelease> parse_latest_release(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  return read_latest(*value);
}

}  // namespace velkaro
