// The JSON forms of the set library: a strict document and readers of its records.
//
// Every record may come as an object (keys in any order, unknown keys skipped whatever
// their value, a known key given twice refused) or as an array of its values in field
// order. Numbers keep their JSON type; a number that does not fit a double is refused, so
// a value we read can always be written back and read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "json/json_io.h"
#include "json/json_record.h"

namespace velkaro::sets {

using JsonPointer = Json::json_pointer;

struct SetJsonDocument {
  Json value;
  // Every key that an object of value holds more than once.
  JsonRepeatedKeys repeats;

  // A copy would hold other maps than the ones the marks name.
  SetJsonDocument() = default;
  SetJsonDocument(SetJsonDocument&&) = default;
  SetJsonDocument& operator=(SetJsonDocument&&) = default;
  SetJsonDocument(const SetJsonDocument&) = delete;
  SetJsonDocument& operator=(const SetJsonDocument&) = delete;
};

// One JSON value with only white space around it, read by the strict reader with repeated
// keys noted; nesting deeper than 128 and numbers out of the range of a double fail with
// the reader's text.
Result<SetJsonDocument> parse_set_json(std::string_view text);

// The fields of one record as the JSON record reader found them in its object or array
// form, with the pointers that messages name.
template <std::size_t N>
class RecordFields {
 public:
  // The value of field i, or null when it was left out.
  const Json* get(std::size_t i) const { return record_.get(i); }
  JsonPointer pointer(std::size_t i) const {
    return record_.array_form() ? at_ / i : at_ / std::string(record_.key(i));
  }

  explicit RecordFields(JsonRecord<const Json, RecordField, N> record, JsonPointer at)
      : record_(std::move(record)), at_(std::move(at)) {}

 private:
  JsonRecord<const Json, RecordField, N> record_;
  JsonPointer at_;
};

// A fault of the record at `at` as a Json error that names the pointer.
AppError record_error(const RecordFault& fault, const JsonPointer& at);

// A known key given twice fails before a missing field does; every required field is
// checked before any value is read.
template <std::size_t N>
Result<RecordFields<N>> read_fields(const SetJsonDocument& document, const Json& value, const JsonPointer& at,
                                    const RecordTable<RecordField, N>& table) {
  auto record = open_record(value, table, &document.repeats);
  if (!record) return std::unexpected(record_error(record.error(), at));
  if (auto missing = record->first_missing()) return std::unexpected(record_error(*missing, at));
  return RecordFields<N>(std::move(*record), at);
}

// Typed values; each failure is a Json error that names the pointer of the value.
Result<std::string> read_text(const Json& value, const JsonPointer& at);
Result<double> read_number(const Json& value, const JsonPointer& at);
Result<std::uint32_t> read_u32(const Json& value, const JsonPointer& at);
Result<std::vector<std::string>> read_text_list(const Json& value, const JsonPointer& at);
// A list: the elements' pointers are the list's pointer with the index.
Result<const Json*> read_list(const Json& value, const JsonPointer& at);

// The file form of our records: two-space indentation, every member and element on its
// own line, empty lists as "[]", integers in plain decimal and doubles in their shortest
// form that reads back the same (a whole number with ".0", a value that is not finite as
// null); strings with standard escaping, the rest as UTF-8. No final newline.
Result<std::string> write_pretty_json(const OrderedJson& value);
std::string format_json_double(double value);

// The offset of the first byte that is not part of valid UTF-8, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
// The decoder's text for that offset.
std::string invalid_utf8_text(std::size_t offset);

}  // namespace velkaro::sets
