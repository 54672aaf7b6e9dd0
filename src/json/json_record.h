// The one reader of the records in our JSON formats. A record is an object (members
// matched by key exactly, unknown ones skipped whatever their value) or an array of its
// values in field order that may stop early. The reader finds the fields; each format
// words the faults in its own messages, with its own way of saying where a value sits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_io.h"

namespace velkaro {

// Whether a field must be there; some are needed only in the array form, where a later
// value could not stand without them.
enum class FieldNeed : std::uint8_t { Optional, Required, RequiredInArray };

// A field as the reader sees it. A format's own field type may carry more (a function
// that reads the value, say): the reader uses its `key` and `need` only.
struct RecordField {
  std::string_view key;
  FieldNeed need = FieldNeed::Required;
};

// A record's name (for messages), its fields in table order, and the field indexes
// sorted by key, the order in which an object keeps its members.
template <class F, std::size_t N>
struct RecordTable {
  std::string_view name;
  const F (&fields)[N];
  std::array<std::uint8_t, N> by_key;
};

template <class F, std::size_t N>
constexpr RecordTable<F, N> record_table(std::string_view name, const F (&fields)[N]) {
  static_assert(N <= 255, "field indexes are bytes");
  std::array<std::uint8_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) { return fields[a].key < fields[b].key; });
  return {name, fields, order};
}

// What keeps a value from holding a record.
struct RecordFault {
  enum class Kind : std::uint8_t {
    NotARecord,  // neither an object nor an array
    TooLong,     // an array with more values than the record has fields
    Repeated,    // an object that holds the key of a field more than once
    Missing,     // a field left out where the form needs it
  };
  Kind kind;
  std::string_view record;  // the table's name
  const Json* value;        // the record's value
  std::size_t fields;       // how many fields the record has
  std::string_view key;     // the field's key (Repeated, Missing)
};

// How a format words the faults of its records: fmt texts that may name {record},
// {key}, {length} (of the array), {fields} (how many the record has), {value} (as reader
// messages name a value) and {at} (where the record sits, in the format's own terms).
struct RecordWords {
  std::string_view not_a_record;
  std::string_view too_long;
  std::string_view missing;
  // Only for documents that note repeated keys instead of refusing them.
  std::string_view repeated = {};
};

std::string record_fault_text(const RecordFault& fault, const RecordWords& words, std::string_view at = {});

// The fields of one record as found in its value. J is Json for a reader that moves
// values out of the document, const Json for one that copies them.
template <class J, class F, std::size_t N>
class JsonRecord {
 public:
  // Fails NotARecord or TooLong; with `repeats` (a document that notes repeated keys
  // instead of refusing them), Repeated for the first field in table order whose key the
  // object holds more than once.
  static std::expected<JsonRecord, RecordFault> open(J& value, const RecordTable<F, N>& table,
                                                     const JsonRepeatedKeys* repeats = nullptr) {
    JsonRecord record(value, table);
    if (value.is_object()) {
      if (repeats != nullptr) {
        for (const F& field : table.fields) {
          if (repeats->contains(value, std::string(field.key))) {
            return std::unexpected(record.fault(RecordFault::Kind::Repeated, field.key));
          }
        }
      }
      // The members come in key order: one pass beside the fields sorted the same way
      // finds them all.
      using Members = std::conditional_t<std::is_const_v<J>, const Json::object_t, Json::object_t>;
      auto& members = value.template get_ref<Members&>();
      auto member = members.begin();
      for (std::size_t k = 0; member != members.end() && k < N;) {
        int order = std::string_view(member->first).compare(table.fields[table.by_key[k]].key);
        if (order < 0) {
          ++member;
        } else if (order > 0) {
          ++k;
        } else {
          record.values_[table.by_key[k++]] = &(member++)->second;
        }
      }
      return record;
    }
    if (value.is_array()) {
      if (value.size() > N) return std::unexpected(record.fault(RecordFault::Kind::TooLong, {}));
      for (std::size_t i = 0; i < value.size(); ++i) record.values_[i] = &value[i];
      return record;
    }
    return std::unexpected(record.fault(RecordFault::Kind::NotARecord, {}));
  }

  bool array_form() const { return value_->is_array(); }
  std::string_view key(std::size_t i) const { return table_->fields[i].key; }

  // The value of field i; null when it was left out.
  J* get(std::size_t i) const { return values_[i]; }

  // Field i is left out where this form needs it.
  bool missing(std::size_t i) const {
    FieldNeed need = table_->fields[i].need;
    return values_[i] == nullptr &&
           (need == FieldNeed::Required || (need == FieldNeed::RequiredInArray && array_form()));
  }
  RecordFault missing_fault(std::size_t i) const { return fault(RecordFault::Kind::Missing, key(i)); }

  // The first field in table order that is missing, for formats that check them all
  // before reading any value.
  std::optional<RecordFault> first_missing() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (missing(i)) return missing_fault(i);
    }
    return std::nullopt;
  }

 private:
  JsonRecord(J& value, const RecordTable<F, N>& table) : value_(&value), table_(&table) {}

  RecordFault fault(RecordFault::Kind kind, std::string_view key) const {
    return {kind, table_->name, value_, N, key};
  }

  J* value_;
  const RecordTable<F, N>* table_;
  std::array<J*, N> values_{};
};

// The record of `table` in `value`; J follows the constness of value.
template <class J, class F, std::size_t N>
std::expected<JsonRecord<J, F, N>, RecordFault> open_record(J& value, const RecordTable<F, N>& table,
                                                             const JsonRepeatedKeys* repeats = nullptr) {
  return JsonRecord<J, F, N>::open(value, table, repeats);
}

}  // namespace velkaro
