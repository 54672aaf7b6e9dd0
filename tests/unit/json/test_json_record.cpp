#include <iterator>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "json/json_record.h"

namespace velkaro {
namespace {

// Keys that sort apart from their table order, so the one pass over the members has to
// step past unknown keys on both sides of each field.
constexpr RecordField kFields[] = {
    {"m"}, {"b", FieldNeed::Optional}, {"x", FieldNeed::RequiredInArray}, {"d", FieldNeed::Optional}};
constexpr auto kTable = record_table("Sample", kFields);

constexpr RecordWords kWords{
    .not_a_record = "{value} is no {record}{at}",
    .too_long = "{length} values for {fields} fields of {record}{at}",
    .missing = "no `{key}` in {record}{at}",
    .repeated = "`{key}` twice{at}",
};

// What the reader found: each field's value as text ("-" for none), or the fault's text.
std::string read(const std::string& text) {
  JsonRepeatedKeys repeats;
  auto value = parse_json_strict(text, {.note_repeated_keys = &repeats});
  if (!value) return "unreadable";
  auto record = open_record(std::as_const(*value), kTable, &repeats);
  if (!record) return record_fault_text(record.error(), kWords, " here");
  if (auto missing = record->first_missing()) return record_fault_text(*missing, kWords);
  std::string out;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    out += i ? " " : "";
    out += record->get(i) ? record->get(i)->dump() : "-";
  }
  return out;
}

TEST(JsonRecord, BothFormsAndTheirFaults) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"a":0,"b":2,"c":0,"d":4,"e":0,"m":1,"n":0,"x":3,"z":0})", "1 2 3 4"},
      {R"({"m":1})", "1 - - -"},  // needed only in the array form
      {R"([1,2,3])", "1 2 3 -"},
      {R"([1,null,null,null])", "1 null null null"},
      {R"([1,2])", "no `x` in Sample"},
      {R"({"b":2})", "no `m` in Sample"},
      {R"([])", "no `m` in Sample"},
      {R"([1,2,3,4,5])", "5 values for 4 fields of Sample here"},
      {R"("m")", "string \"m\" is no Sample here"},
      {R"(7)", "integer `7` is no Sample here"},
      {R"({"m":1,"d":1,"d":2})", "`d` twice here"},
      {R"({"m":1,"q":1,"q":2})", "1 - - -"},  // an unknown key may repeat
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velkaro
