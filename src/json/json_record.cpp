/*
 * Words a record fault by choosing the format's template for its kind and filling in the named
 * arguments.
 */
#include "json/json_record.h"

#include <fmt/format.h>

namespace velkaro {

std::string record_fault_text(const RecordFault& fault, const RecordWords& words, std::string_view at) {
  std::string_view text = words.missing;
  std::string value;
  switch (fault.kind) {
    case RecordFault::Kind::NotARecord:
      text = words.not_a_record;
      value = describe_json_value(*fault.value);
      break;
    case RecordFault::Kind::TooLong: text = words.too_long; break;
    case RecordFault::Kind::Repeated: text = words.repeated; break;
    case RecordFault::Kind::Missing: break;
  }
  // Only an array has a length here; other values give 0, just as the value text stays empty for
  // faults other than NotARecord.
  std::size_t length = fault.value->is_array() ? fault.value->size() : 0;
  // The template is known only at run time, so a name in it that is not passed here throws.
  return fmt::format(fmt::runtime(text), fmt::arg("record", fault.record), fmt::arg("key", fault.key),
                     fmt::arg("length", length), fmt::arg("fields", fault.fields), fmt::arg("value", value),
                     fmt::arg("at", at));
}

}  // namespace velkaro
